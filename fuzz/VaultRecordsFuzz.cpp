// The vault's stored records (key envelopes, wrapped keys, item bodies and payloads, agent bundles)
// as they are read back from their JSON, from any bytes: all or nothing, and what decodes writes
// back as it reads.

#include <string>

#include "crypto/vault/AgentBundle.hpp"
#include "crypto/vault/ItemPayload.hpp"
#include "crypto/vault/KeyModels.hpp"
#include "fuzz/RecordRoundTrip.hpp"
#include "support/JsonRecord.hpp"

namespace {

using namespace varn::crypto;
namespace support = varn::support;

template <typename Record>
void stored(std::string_view text) {
  varn::fuzz::checkRoundTrip<support::JsonDecodeError>(
      text, [](std::string_view json) { return support::decodeRecordText<Record>(json); },
      [](const Record& record) { return support::dumpCompact(support::encodeRecord(record)); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the record; the rest is its stored text.
  const std::string_view text = varn::fuzz::textOf(data + 1, size - 1);
  using Stored = void (*)(std::string_view);
  static constexpr Stored kRecords[] = {
      stored<KdfParams>,         stored<WrappedKey>,         stored<EncryptedBlob>,
      stored<AccountPublicKeys>, stored<AccountPrivateKeys>, stored<ItemField>,
      stored<ItemPayload>,       stored<AgentBundle>,
  };
  kRecords[data[0] % std::size(kRecords)](text);
  return 0;
}
