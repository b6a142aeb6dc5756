#include "mcp/server/LineReader.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/UniqueFd.hpp"

namespace varn::mcp {
namespace {

using support::UniqueFd;

// A pipe holding `bytes` (up to 1 MiB), its writing end closed: the reader sees them, then the
// end of input.
UniqueFd inputOf(const std::string& bytes) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  EXPECT_GE(::fcntl(writeEnd.get(), F_SETPIPE_SZ, 1 << 20), 1 << 20);
  EXPECT_EQ(::write(writeEnd.get(), bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  return readEnd;
}

// Pauses after every line whose text starts with "pause"; takes the lines read ahead that start
// with "answer"; records the offers and the lines handed over apart.
class Recorder final : public LineReader::Consumer {
 public:
  bool line(std::string_view line) override {
    lines.emplace_back(line);
    return line.starts_with("pause");
  }
  void blockEnd() override {}
  bool takeAhead(std::string_view line) override {
    offers.emplace_back(line);
    return line.starts_with("answer");
  }
  void ended() override { lines.emplace_back("ended"); }
  std::vector<std::string> offers;
  std::vector<std::string> lines;
};

// Never full, or (`untilEnded`) full until the input has ended.
class Pressure final : public LineReader::BackPressure {
 public:
  explicit Pressure(bool untilEnded) : untilEnded_(untilEnded) {}
  bool stillFull() override { return untilEnded_; }
  [[nodiscard]] int roomFd() const noexcept override { return room_.get(); }
  void waitForRoom() override {}

 private:
  bool untilEnded_;
  UniqueFd room_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

// Never refuses to grow the buffer.
char* neverGrows(char*, std::size_t, std::size_t) noexcept {
  return nullptr;
}

// Read in one block and never held back, or read in many blocks and held back by a budget of a
// kilobyte until the input ends: then the rest of the input, more than the buffer was made for, is
// read and offered before the end is told and the lines are handed over. The end of input behind
// a full read-ahead of the server's own budget is checked end to end (tests/EdgesTest.cpp).
// Where the buffer cannot grow, the lines taken ahead still cost nothing of the budget, however
// many (all of them are read, then the lines after them), and reading ends where the lines left
// fill it: the lines read are offered, the end is told, and every whole line is handed over.
TEST(LineReaderTest, EachLineReadAheadIsOfferedOnceAndTheRestHandedOverInOrder) {
  struct Case {
    const char* name;
    int count;              // lines; every tenth is an answer, the others pause
    bool heldBack;          // by a budget of 1 KiB until the input ends
    bool answersAhead;      // the first line pauses, then count - 21 answers and 20 lines to keep
    bool grows = true;      // the buffer can grow for the rest of the input
    bool cutShort = false;  // the lines left are more than the buffer holds
  };
  for (const Case& c :
       {Case{"never held back", 200, false, false}, Case{"held back", 60'000, true, false},
        Case{"answers past the buffer", 60'000, true, true, false},
        Case{"no room to grow", 60'000, true, false, false, true}}) {
    SCOPED_TRACE(c.name);
    std::string input;
    std::vector<std::string> offers;
    std::vector<std::string> lines;
    for (int i = 0; i < c.count; ++i) {
      const bool answer = c.answersAhead ? i > 0 && i < c.count - 20 : i % 10 == 9;
      const std::string text = (answer ? "answer " : "pause ") + std::to_string(i);
      input += text + "\n";
      if (i > 0) offers.push_back(text);
      if (!answer) lines.push_back(text);
    }
    lines.insert(c.heldBack ? lines.begin() + 1 : lines.end(), "ended");
    UniqueFd fd = inputOf(input + "partial");
    Recorder recorder;
    Pressure pressure(c.heldBack);
    LineReader(fd.get(), 1024, c.heldBack ? 1024 : 1 << 20,
               c.grows ? LineReader::remapPages : neverGrows)
        .run(recorder, pressure);
    if (!c.cutShort) {
      EXPECT_EQ(recorder.offers, offers);
      EXPECT_EQ(recorder.lines, lines);
      continue;
    }
    // Every line read was offered and every whole line handed over, as far as the buffer held.
    ASSERT_GT(recorder.offers.size(), 100u);
    ASSERT_LT(recorder.offers.size(), offers.size() / 2);
    offers.resize(recorder.offers.size());
    EXPECT_EQ(recorder.offers, offers);
    lines.resize(recorder.lines.size());
    EXPECT_EQ(recorder.lines, lines);
  }
}

}  // namespace
}  // namespace varn::mcp
