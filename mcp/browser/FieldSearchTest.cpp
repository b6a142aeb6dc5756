#include "mcp/browser/FieldSearch.hpp"

#include <gtest/gtest.h>

namespace varn::mcp {
namespace {

using support::Json;

// The frame targets of one page, through any depth of frames; never another tab's frames, nor a
// frame whose chain of parents is broken or runs in a circle.
TEST(FieldSearchTest, FrameTargetsAreThoseWhoseParentChainReachesThePage) {
  const Json targets = Json::parse(R"({"targetInfos": [
      {"targetId": "P", "type": "page"},
      {"targetId": "Q", "type": "page"},
      {"targetId": "A", "type": "iframe", "parentId": "P"},
      {"targetId": "B", "type": "iframe", "parentId": "A"},
      {"targetId": "C", "type": "iframe", "parentId": "B"},
      {"targetId": "W", "type": "worker", "parentId": "P"},
      {"targetId": "O", "type": "iframe", "parentId": "Q"},
      {"targetId": "N", "type": "iframe", "parentId": "O"},
      {"targetId": "L", "type": "iframe", "parentId": "M"},
      {"targetId": "M", "type": "iframe", "parentId": "L"},
      {"targetId": "U", "type": "iframe", "parentId": "gone"},
      {"targetId": "", "type": "iframe", "parentId": "P"},
      {"type": "iframe", "parentId": "P"},
      "not a target"]})");
  EXPECT_EQ(frameTargetsOf(targets, "P"), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(frameTargetsOf(targets, "Q"), (std::vector<std::string>{"O", "N"}));
  EXPECT_EQ(frameTargetsOf(targets, "A"), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(frameTargetsOf(targets, "X"), std::vector<std::string>{});
  EXPECT_EQ(frameTargetsOf(Json::object(), "P"), std::vector<std::string>{});
}

}  // namespace
}  // namespace varn::mcp
