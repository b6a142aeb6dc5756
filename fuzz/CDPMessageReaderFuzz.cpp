// The DevTools pipe as a page can fill it: any bytes, cut into reads of any size, give back every
// NUL-ended message within the limit whole and in order, and of every longer one only what its
// scan keeps, read as the whole message would give it: the integer of its top-level "id" (ended or
// not), or, for an ended event with a method and a request id, those with its session id.

#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fuzz/FuzzCheck.hpp"
#include "mcp/browser/CDPMessageReader.hpp"
#include "support/Json.hpp"

namespace {

using varn::mcp::CDPMessageReader;
using varn::mcp::MessageKeyScanner;

// What the reader should hand out: a message's bytes, or what is kept of an oversized one (only
// its id when it has one: the strings of a reply depend on where the reads cut it).
struct Skipped {
  std::optional<std::int64_t> id;
  std::string method;
  std::string requestId;
  std::string sessionId;
  bool operator==(const Skipped&) const = default;
};
using Expected = std::variant<std::string, Skipped>;

Skipped skipped(const MessageKeyScanner& scanner) {
  if (scanner.id()) return Skipped{scanner.id(), "", "", ""};
  return Skipped{std::nullopt, scanner.method(), scanner.requestId(), scanner.sessionId()};
}

std::vector<Expected> expected(std::string_view stream, std::size_t max) {
  std::vector<Expected> items;
  for (;;) {
    const std::size_t nul = stream.find('\0');
    const std::string_view message = stream.substr(0, nul);
    if (message.size() > max) {
      // Known as too long before its end has come: its id, once read, is reported at once; an
      // event, once it has ended.
      MessageKeyScanner scanner;
      scanner.feed(message);
      const bool event =
          nul != stream.npos && !scanner.method().empty() && !scanner.requestId().empty();
      if (scanner.id() || event) items.emplace_back(skipped(scanner));
    } else if (nul != stream.npos) {
      items.emplace_back(std::string(message));
    }
    if (nul == stream.npos) return items;
    stream.remove_prefix(nul + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the limit and the read size; the rest is what the browser wrote.
  const std::size_t max = data[0] % 64;
  const std::size_t chunk = data[1] % 16 + 1;
  const std::string_view stream = varn::fuzz::textOf(data + 2, size - 2);

  // A file in memory stands in for the pipe: it holds any length, and reads end at its end.
  const int fd = ::memfd_create("devtools", MFD_CLOEXEC);
  VARN_FUZZ_CHECK(fd >= 0);
  VARN_FUZZ_CHECK(::write(fd, stream.data(), stream.size()) == static_cast<ssize_t>(stream.size()));
  VARN_FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  std::vector<Expected> got;
  CDPMessageReader reader(max, chunk);
  while (reader.readFrom(fd) > 0) {
    while (std::optional<CDPMessageReader::Item> item = reader.next()) {
      if (const auto* message = std::get_if<std::string_view>(&*item)) {
        got.emplace_back(std::string(*message));
      } else {
        const auto& oversized = std::get<CDPMessageReader::Oversized>(*item);
        got.emplace_back(oversized.id ? Skipped{oversized.id, "", "", ""}
                                      : Skipped{std::nullopt, oversized.method, oversized.requestId,
                                                oversized.sessionId});
      }
    }
  }
  ::close(fd);
  VARN_FUZZ_CHECK(got == expected(stream, max));

  // The scanner's id is the one a parse of the message finds, where the message holds one "id".
  const std::string_view first = stream.substr(0, stream.find('\0'));
  MessageKeyScanner scanner;
  scanner.feed(first);
  const std::optional<varn::support::Json> parsed = varn::support::parseJson(first);
  if (scanner.id() && parsed && parsed->is_object()) {
    const auto id = parsed->find("id");
    VARN_FUZZ_CHECK(id != parsed->end());
    const bool once = first.find("\"id\"") == first.rfind("\"id\"");
    if (once) VARN_FUZZ_CHECK(id->is_number_integer() && *id == *scanner.id());
  }
  return 0;
}
