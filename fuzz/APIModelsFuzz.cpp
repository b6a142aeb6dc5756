// The sync server's replies as the client decodes them (every reply record and list the endpoints
// read, and the error envelope), from any bytes: all or nothing, and what decodes writes back as it
// reads.

#include <string>
#include <vector>

#include "api/core/APIError.hpp"
#include "api/core/WireCoding.hpp"
#include "api/models/AccountRecords.hpp"
#include "api/models/InviteRecords.hpp"
#include "api/models/ItemRecords.hpp"
#include "api/models/WrappedKeyDTO.hpp"
#include "fuzz/RecordRoundTrip.hpp"

namespace {

using namespace varn::api;
namespace support = varn::support;

template <typename Reply>
std::string written(const Reply& reply) {
  if constexpr (support::JsonRecord<Reply>) {
    return encodeBody(reply);
  } else {
    return encodeBody(support::JsonCoder<Reply>::encode(reply));
  }
}

template <typename Reply>
void reply(std::string_view body) {
  varn::fuzz::checkRoundTrip<APIError>(
      body, [](std::string_view text) { return decodeReply<Reply>(text); }, written<Reply>);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses what the body is the reply of.
  const std::string_view body = varn::fuzz::textOf(data + 1, size - 1);
  using Replies = void (*)(std::string_view);
  static constexpr Replies kReplies[] = {
      reply<AccountDTO>,
      reply<AgentDTO>,
      reply<AgentPolicyDTO>,
      reply<CollectionDTO>,
      reply<InviteClaimDTO>,
      reply<InviteCreatedDTO>,
      reply<InviteDTO>,
      reply<ItemDTO>,
      reply<LoginFinishResponse>,
      reply<MeResponse>,
      reply<OrgDTO>,
      reply<SyncResponseDTO>,
      reply<WrappedKeysResponse>,
      reply<std::vector<AgentDTO>>,
      reply<std::vector<AgentPolicyDTO>>,
      reply<std::vector<CollectionDTO>>,
      reply<std::vector<InviteDTO>>,
      reply<std::vector<ItemMetaDTO>>,
      reply<std::vector<MemberDTO>>,
      // The error envelope of a failed call: never fails itself.
      [](std::string_view text) {
        (void)APIError::from(400 + static_cast<int>(text.size() % 200), text);
      },
  };
  kReplies[data[0] % std::size(kReplies)](body);
  return 0;
}
