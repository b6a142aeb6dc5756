// The vault's replies as the socket client decodes them (resolve and preview, list, and the
// management records), from any bytes: all or nothing, and what decodes writes back as it reads.

#include <string>
#include <vector>

#include "fuzz/RecordRoundTrip.hpp"
#include "mcp/secrets/ManagementRecords.hpp"
#include "mcp/secrets/VaultWire.hpp"
#include "support/Json.hpp"
#include "support/JsonRecord.hpp"

namespace {

using namespace varn::mcp;
namespace support = varn::support;
using support::JsonDecodeError;

template <typename Record>
void management(std::string_view text) {
  varn::fuzz::checkRoundTrip<JsonDecodeError>(
      text,
      [](std::string_view reply) {
        return support::decodeRecord<Record>(support::parseJsonOrThrow(reply));
      },
      [](const Record& record) {
        return support::dumpEscapingSlashes(support::encodeRecord(record));
      });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the reply's record; the rest is the reply.
  const std::string_view reply = varn::fuzz::textOf(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      varn::fuzz::checkRoundTrip<JsonDecodeError>(
          reply,
          [](std::string_view text) {
            return VaultResponse::fromJson(support::parseJsonOrThrow(text));
          },
          [](const VaultResponse& response) {
            return support::dumpEscapingSlashes(response.toJson());
          });
      break;
    case 1:
      varn::fuzz::checkRoundTrip<JsonDecodeError>(
          reply,
          [](std::string_view text) {
            return VaultListEntry::listFromJson(support::parseJsonOrThrow(text));
          },
          [](const std::vector<VaultListEntry>& entries) {
            support::OrderedJson array = support::OrderedJson::array();
            for (const VaultListEntry& entry : entries) array.push_back(entry.toJson());
            return support::dumpEscapingSlashes(array);
          });
      break;
    case 2:
      management<SecretMetadataOutput>(reply);
      break;
    case 3:
      management<DeleteOutput>(reply);
      break;
    case 4:
      management<GroupOutput>(reply);
      break;
    case 5:
      management<GroupListOutput>(reply);
      break;
    case 6:
      management<ProjectOutput>(reply);
      break;
    default:
      management<ProjectListOutput>(reply);
      break;
  }
  return 0;
}
