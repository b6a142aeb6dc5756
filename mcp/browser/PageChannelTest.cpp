#include "mcp/browser/PageChannel.hpp"

#include <gtest/gtest.h>

namespace varn::mcp {
namespace {

using support::Json;

// A script's reply in each shape it comes in, and the answer and object id read from it.
struct AnswerCase {
  const char* name;
  const char* reply;
  const char* answer;
  const char* objectId = "";
};

const AnswerCase kAnswers[] = {
    {"JsonText",
     R"({"result": {"type": "string", "value": "{\"answer\": \"found\", \"count\": 2}"}})",
     R"({"answer": "found", "count": 2})"},
    // An evaluation by value; a text that holds no object answers nothing.
    {"AnObjectByValue", R"({"result": {"type": "object", "value": {"state": "complete"}}})",
     R"({"state": "complete"})"},
    {"TextThatIsNoObject", R"({"result": {"type": "string", "value": "https://a/[1]"}})", "{}"},
    // A record handed out by reference: its plain members; a nested object, a member without a
    // value and a malformed pair are left out.
    {"TheMembersOfADeepSerializedObject",
     R"({"result": {"type": "object", "objectId": "1.2.3", "deepSerializedValue": {
         "type": "object", "value": [
           ["answer", {"type": "string", "value": "found"}],
           ["count", {"type": "number", "value": 1}],
           ["sole", {"type": "boolean", "value": true}],
           ["node", {"type": "node", "value": {"nodeType": 1}}],
           ["gone", {"type": "undefined"}],
           ["short"], [3, {"type": "number", "value": 3}], "odd"]}}})",
     R"({"answer": "found", "count": 1, "sole": true})", "1.2.3"},
    // A world's first call wraps a text answer in an object of the world: the text is read, and
    // the object is no element handed out.
    {"ATextWrappedByAWorldsFirstCall",
     R"({"result": {"type": "object", "objectId": "7.8.9", "deepSerializedValue": {
         "type": "object", "value": [
           ["varnText", {"type": "string", "value": "{\"answer\": \"found\", \"count\": 3}"}]]}}})",
     R"({"answer": "found", "count": 3})"},
    {"ADeepSerializedNull",
     R"({"result": {"type": "object", "subtype": "null", "value": null,
         "deepSerializedValue": {"type": "null"}}})",
     "{}"},
};

class ScriptReplyTest : public testing::TestWithParam<AnswerCase> {};

TEST_P(ScriptReplyTest, ReadsTheAnswerOfEachReplyShape) {
  const ScriptReply read = ScriptReply::read(Json::parse(GetParam().reply));
  EXPECT_EQ(read.answer, Json::parse(GetParam().answer));
  EXPECT_EQ(read.objectId, GetParam().objectId);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ScriptReplyTest, testing::ValuesIn(kAnswers),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace varn::mcp
