// libFuzzer entry for the recording reader: any byte string must be read to
// the end without a crash or a read out of bounds, and every byte must be
// accounted for exactly once, as header, record or damage.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "recording/recording_reader.h"

namespace rec = calvendra::recording;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    rec::MemoryInput input(data, size);
    rec::RecordingReader reader(input);
    rec::Header header;
    if (!reader.read_header(header)) {
        return 0;
    }
    std::uint64_t accounted = rec::kHeaderBytes;
    reader.read_to_end([&](const rec::SubPageRecord &) { accounted += rec::kRecordBytes; },
                       [&](const rec::Damage &damage) {
                           (void)rec::describe(damage);
                           accounted += damage.length;
                       });
    if (accounted != size || reader.offset() != size) {
        std::abort();
    }
    return 0;
}
