/*
 * Records, per page target attached on the one bound DevTools connection, its flat session, dialog
 * state, committed documents and isolated worlds, and answers and waits on that record for the
 * browser controller. onEvent, called on the connection's I/O thread, writes the record, and the
 * query and keep methods read or extend it. Every member takes mutex_, and changed_ is notified
 * after each change that a wait may be watching. Sessions are keyed by target id but checked
 * against the caller's session id through keptLocked, so a call holding an outdated session id
 * neither reads nor changes the target's newer session.
 */
#include "mcp/browser/PageSessions.hpp"

#include <algorithm>

#include "mcp/browser/BrowserController.hpp"
#include "mcp/browser/CallBudget.hpp"
#include "mcp/browser/LenientJson.hpp"

namespace varn::mcp {
using support::Json;
using Steady = std::chrono::steady_clock;

void PageSessions::bind(const CDPConnection* connection) {
  std::lock_guard lock(mutex_);
  bound_ = connection;
  // Clearing enabledEarly_ as well keeps an early Page.enable answer from the previous connection
  // from marking a session of the new one as enabled.
  sessions_.clear();
  closed_.clear();
  enabledEarly_.clear();
}

PageSessions::Sessions::iterator PageSessions::bySessionLocked(
    const std::optional<std::string>& sessionId) {
  // A linear scan, since sessions_ is keyed by target id. A nullopt id compares unequal to every
  // kept std::string id, so an event without a session id matches nothing.
  return std::find_if(sessions_.begin(), sessions_.end(),
                      [&](const auto& entry) { return entry.second.id == sessionId; });
}

PageSessions::Session* PageSessions::keptLocked(const std::string& targetId,
                                                const std::string& sessionId) {
  const auto kept = sessions_.find(targetId);
  // Both keys must match: once a target is re-attached under a new session id, calls still
  // carrying the old id get null.
  return kept != sessions_.end() && kept->second.id == sessionId ? &kept->second : nullptr;
}

void PageSessions::onEvent(const CDPConnection& from, const Json& event) {
  const LenientJson in(event);
  const std::string method = in["method"].text();
  const LenientJson params = in["params"];
  std::lock_guard lock(mutex_);
  // The bound check runs under the lock, so an event cannot be recorded after bind has switched
  // connections.
  if (bound_ != &from) return;
  if (method == "Target.detachedFromTarget") {
    if (auto it = bySessionLocked(params["sessionId"].optionalText()); it != sessions_.end()) {
      sessions_.erase(it);
    }
  } else if (method == "Target.targetDestroyed") {
    sessions_.erase(params["targetId"].text());
  } else if (method == "Page.javascriptDialogOpening" || method == "Page.javascriptDialogClosed") {
    // Dialog and frame events carry the session id at the top level of the event, while
    // Target.detachedFromTarget carries it inside params.
    if (auto it = bySessionLocked(in["sessionId"].optionalText()); it != sessions_.end()) {
      it->second.dialogOpen = method == "Page.javascriptDialogOpening";
      it->second.dialogType = params["type"].text();
      it->second.dialogMessage = params["message"].text();
    }
  } else if (method == "Page.frameNavigated") {
    const LenientJson frame = params["frame"];
    if (!frame.isObject()) return;
    const auto it = bySessionLocked(in["sessionId"].optionalText());
    if (it == sessions_.end()) return;
    // A frame with parentId is a child frame: only that frame's world and document are replaced,
    // and the main frame's state is left as it was.
    if (frame.has("parentId")) {
      // The frame's new document has a world of its own.
      it->second.worlds.erase(frame["id"].text());
      it->second.frames[frame["id"].text()] = Session::Document{frame["loaderId"].text(), false};
    } else {
      it->second.loaderId = frame["loaderId"].text();
      it->second.loaded = false;
      // A main-frame commit replaces the whole document tree, so every world and every child-frame
      // record of the old document is dropped.
      it->second.worlds.clear();
      it->second.frames.clear();
    }
  } else if (method == "Page.frameStoppedLoading") {
    // The main frame of a session has its target's id.
    const std::string frameId = params["frameId"].text();
    // The frame id is looked up as a target id first; a child frame id misses here and is searched
    // in the frames of the event's session.
    if (auto it = sessions_.find(frameId); it != sessions_.end()) {
      it->second.loaded = true;
    } else if (auto by = bySessionLocked(in["sessionId"].optionalText()); by != sessions_.end()) {
      if (auto child = by->second.frames.find(frameId); child != by->second.frames.end()) {
        child->second.loaded = true;
      }
    }
  } else if (method == "Page.frameDetached") {
    if (auto it = bySessionLocked(in["sessionId"].optionalText()); it != sessions_.end()) {
      it->second.frames.erase(params["frameId"].text());
    }
  } else {
    // Other events change nothing, so they return without waking the waits.
    return;
  }
  changed_.notify_all();
}

std::optional<std::string> PageSessions::sessionOf(const CDPConnection& connection,
                                                   const std::string& targetId) {
  std::lock_guard lock(mutex_);
  if (bound_ != &connection) return std::nullopt;
  const auto kept = sessions_.find(targetId);
  if (kept == sessions_.end()) return std::nullopt;
  return kept->second.id;
}

std::string PageSessions::keep(const CDPConnection& connection, const std::string& targetId,
                               std::string sessionId) {
  std::lock_guard lock(mutex_);
  if (bound_ != &connection) return sessionId;
  Session fresh;
  // erase returns 1 when the Page.enable answer arrived before this keep, and that early mark is
  // consumed here.
  fresh.pageEnabled = enabledEarly_.erase(sessionId) > 0;
  fresh.id = std::move(sessionId);
  // try_emplace leaves an existing entry untouched, so a second caller gets the first caller's
  // session id back and its own fresh session is discarded.
  auto [kept, inserted] = sessions_.try_emplace(targetId, std::move(fresh));
  return kept->second.id;
}

void PageSessions::forget(const std::string& targetId, const std::string& sessionId) {
  std::lock_guard lock(mutex_);
  // Erasing only when the kept id still matches keeps a newer session, kept meanwhile for the same
  // target, from being forgotten.
  if (keptLocked(targetId, sessionId) != nullptr) sessions_.erase(targetId);
}

void PageSessions::forgetVanished(const CDPConnection& connection, const Json& targetInfos) {
  std::lock_guard lock(mutex_);
  if (bound_ != &connection) return;
  std::set<std::string> listed;
  for (const Json& entry : targetInfos) {
    if (entry.is_object()) listed.insert(LenientJson(entry)["targetId"].text());
  }
  // Both sets are pruned against the same listing: with A listed, sessions {A, B} and closed {B},
  // B leaves both.
  std::erase_if(sessions_, [&](const auto& entry) { return !listed.contains(entry.first); });
  std::erase_if(closed_, [&](const std::string& id) { return !listed.contains(id); });
}

void PageSessions::markClosed(const CDPConnection& connection, const std::string& targetId) {
  std::lock_guard lock(mutex_);
  if (bound_ == &connection) closed_.insert(targetId);
}

std::set<std::string> PageSessions::closedTargets() {
  std::lock_guard lock(mutex_);
  // Returned by value, so the caller can iterate it after the lock is released.
  return closed_;
}

bool PageSessions::dialogOpen(const std::string& targetId) {
  std::lock_guard lock(mutex_);
  const auto kept = sessions_.find(targetId);
  return kept != sessions_.end() && kept->second.dialogOpen;
}

void PageSessions::failOnDialog(const std::string& targetId, const std::string& sessionId) {
  std::lock_guard lock(mutex_);
  if (const Session* kept = keptLocked(targetId, sessionId); kept != nullptr && kept->dialogOpen) {
    // The exception is thrown with the lock held; the lock_guard releases the lock during
    // unwinding.
    throw BrowserError::dialogOpen(kept->dialogType, kept->dialogMessage);
  }
}

void PageSessions::clearDialog(const std::string& targetId) {
  std::lock_guard lock(mutex_);
  if (auto kept = sessions_.find(targetId); kept != sessions_.end())
    kept->second.dialogOpen = false;
}

void PageSessions::pageEnableAnswered(const CDPConnection& connection, const std::string& targetId,
                                      const std::string& sessionId) {
  {
    std::lock_guard lock(mutex_);
    if (bound_ != &connection) return;
    Session* kept = keptLocked(targetId, sessionId);
    // No matching session has been kept yet, so the answer is parked in enabledEarly_ under its
    // session id, for keep to pick up.
    if (kept == nullptr) {
      enabledEarly_.insert(sessionId);
      return;
    }
    kept->pageEnabled = true;
  }
  // Notified outside the inner scope, after the lock has been released.
  changed_.notify_all();
}

bool PageSessions::pageEnabled(const std::string& targetId, const std::string& sessionId) {
  std::lock_guard lock(mutex_);
  const Session* kept = keptLocked(targetId, sessionId);
  return kept != nullptr && kept->pageEnabled;
}

bool PageSessions::awaitPageEnabled(const std::string& targetId, const std::string& sessionId,
                                    std::chrono::milliseconds window) {
  (void)waitUntil(targetId, sessionId, Steady::now() + CallBudget::clamp(window, "the page"),
                  [](const Session& session) { return session.pageEnabled; });
  // The wait's result is not used, because it also ends when the session goes or a dialog opens;
  // the flag is read again instead.
  return pageEnabled(targetId, sessionId);
}

std::string PageSessions::loaderOf(const std::string& targetId, const std::string& frameId) {
  std::lock_guard lock(mutex_);
  const auto kept = sessions_.find(targetId);
  if (kept == sessions_.end()) return "";
  // An empty frame id or the target's own id means the main frame, whose loader is kept on the
  // session itself.
  if (frameId.empty() || frameId == targetId) return kept->second.loaderId;
  const auto frame = kept->second.frames.find(frameId);
  return frame != kept->second.frames.end() ? frame->second.loaderId : "";
}

bool PageSessions::committed(const std::string& targetId, const std::string& sessionId,
                             const std::string& loaderId) {
  std::lock_guard lock(mutex_);
  const Session* kept = keptLocked(targetId, sessionId);
  // A missing or replaced session counts as committed, so a waiter stops instead of waiting for a
  // document that cannot arrive.
  return kept == nullptr || kept->loaderId == loaderId;
}

std::string PageSessions::worldOf(const std::string& targetId, const std::string& sessionId,
                                  const std::string& frameId) {
  std::lock_guard lock(mutex_);
  if (const Session* kept = keptLocked(targetId, sessionId); kept != nullptr) {
    const auto found = kept->worlds.find(frameId);
    if (found != kept->worlds.end()) return found->second;
  }
  return "";
}

void PageSessions::keepWorld(const CDPConnection& connection, const std::string& targetId,
                             const std::string& sessionId, const std::string& frameId,
                             std::string objectId) {
  std::lock_guard lock(mutex_);
  if (bound_ != &connection) return;
  if (Session* kept = keptLocked(targetId, sessionId); kept != nullptr) {
    // operator[] overwrites any world kept earlier for the frame.
    kept->worlds[frameId] = std::move(objectId);
  }
}

void PageSessions::pauseForLoad(const std::string& targetId, const std::string& sessionId,
                                const std::optional<std::string>& loaderId, bool& loadSeen,
                                std::chrono::milliseconds pause) {
  pause = CallBudget::clamp(pause, "the page load");
  std::unique_lock lock(mutex_);
  // Unlike waitUntil, a session that is gone does not end this pause; only a dialog or the first
  // load ends it early.
  changed_.wait_for(lock, pause, [&] {
    const Session* kept = keptLocked(targetId, sessionId);
    if (kept == nullptr) return false;
    if (kept->dialogOpen) return true;
    const bool current = !loaderId || kept->loaderId == *loaderId;
    // loadSeen is set inside the predicate, so a later pause given the same flag no longer ends on
    // load and ends early only on a dialog.
    if (!loadSeen && current && kept->loaded) return loadSeen = true;
    return false;
  });
}

bool PageSessions::waitUntil(const std::string& targetId, const std::string& sessionId,
                             Steady::time_point until,
                             const std::function<bool(const Session&)>& done) {
  std::unique_lock lock(mutex_);
  // With a predicate, wait_until returns the predicate's last value, so false means the deadline
  // passed with none of the three conditions holding.
  return changed_.wait_until(lock, until, [&] {
    const Session* kept = keptLocked(targetId, sessionId);
    return kept == nullptr || kept->dialogOpen || done(*kept);
  });
}

void PageSessions::awaitDocument(const std::string& targetId, const std::string& sessionId,
                                 const std::string& frameId, const std::string& loaderBefore,
                                 std::chrono::milliseconds window,
                                 std::chrono::milliseconds loadWindow,
                                 const std::function<void()>& committed) {
  // Both deadlines count from this start: with window 5s and loadWindow 10s, a commit seen after
  // 3s leaves at most 7s to wait for the load.
  const Steady::time_point start = Steady::now();
  const bool main = frameId.empty() || frameId == targetId;
  const auto documentOf = [&](const Session& session) -> std::optional<Session::Document> {
    if (main) return Session::Document{session.loaderId, session.loaded};
    const auto frame = session.frames.find(frameId);
    // A child frame that is not yet recorded yields nullopt, which the commit wait treats as not
    // yet committed.
    if (frame == session.frames.end()) return std::nullopt;
    return frame->second;
  };
  // No document committed within the window: the submit did not navigate.
  if (!waitUntil(targetId, sessionId,
                 start + CallBudget::clamp(window, "the page after the submit"),
                 [&](const Session& session) {
                   const std::optional<Session::Document> now = documentOf(session);
                   return now && now->loaderId != loaderBefore;
                 })) {
    return;
  }
  // Also reached when the first wait ended because the session went or a dialog opened, since
  // waitUntil reports those as true too.
  if (committed) committed();
  (void)waitUntil(targetId, sessionId,
                  start + CallBudget::clamp(loadWindow, "the page after the submit"),
                  [&](const Session& session) {
                    const std::optional<Session::Document> now = documentOf(session);
                    // A frame removed meanwhile has nothing left to load.
                    return !now || now->loaded;
                  });
}

}  // namespace varn::mcp
