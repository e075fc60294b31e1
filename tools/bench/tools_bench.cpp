// Throughput of the recording format and of frame export, against what a
// capture needs: 64 sub-pages a second at refresh-rate code 7.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "export/false_colour.h"
#include "export/frame_files.h"
#include "imaging/frame_csv.h"
#include "recording/recording_reader.h"

namespace rec = calvendra::recording;
namespace tools = calvendra::tools;

namespace {

// Builds a recording in memory: the header, then the records, each followed by the given number of
// 0x5A bytes. With garbage_between at 0 the records are back to back.
std::vector<std::uint8_t> recording_of(int records, std::size_t garbage_between) {
    const auto header = rec::encode_header(rec::Header{});
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    rec::SubPageRecord record;
    for (int i = 0; i < records; i++) {
        record.sequence = static_cast<std::uint32_t>(i);
        // Gives the records different contents; the cast wraps modulo 65536, so record 4095 is
        // filled with 126945 - 65536 = 61409.
        record.frame.fill(static_cast<std::uint16_t>(i * 31));
        const auto encoded = rec::encode_record(record);
        bytes.insert(bytes.end(), encoded.begin(), encoded.end());
        bytes.insert(bytes.end(), garbage_between, 0x5A);
    }
    return bytes;
}

// Makes a new input and reader for each call, so every iteration starts at the header and parses
// the whole buffer.
void read_everything(const std::vector<std::uint8_t> &bytes, benchmark::State &state) {
    rec::MemoryInput input(bytes.data(), bytes.size());
    rec::RecordingReader reader(input);
    rec::Header header;
    if (!reader.read_header(header)) {
        state.SkipWithError("header");
        return;
    }
    // DoNotOptimize keeps the compiler from dropping the decoding of records that nobody uses.
    reader.read_to_end([](const rec::SubPageRecord &record) { benchmark::DoNotOptimize(record); });
}

void BM_EncodeRecord(benchmark::State &state) {
    rec::SubPageRecord record;
    record.frame.fill(0x1234);
    for (auto _ : state) {
        benchmark::DoNotOptimize(rec::encode_record(record));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeRecord);

void BM_ReadIntactRecording(benchmark::State &state) {
    const auto bytes = recording_of(4096, 0);
    for (auto _ : state) {
        read_everything(bytes, state);
    }
    // The count has to match the number passed to recording_of, or the items per second come out
    // wrong.
    state.SetItemsProcessed(state.iterations() * 4096);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_ReadIntactRecording);

// Worst case for resynchronisation: a record's worth of garbage after each record.
void BM_ReadThroughGarbage(benchmark::State &state) {
    const auto bytes = recording_of(1024, rec::kRecordBytes);
    for (auto _ : state) {
        read_everything(bytes, state);
    }
    // The size includes the garbage, so this rate is for bytes scanned, not for record bytes
    // recovered.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_ReadThroughGarbage);

// A sine between 10 and 30 degrees, so that the exporters format and colour varied values rather
// than one repeated number.
std::vector<float> scene() {
    std::vector<float> t(tools::kPixelCount);
    for (int i = 0; i < tools::kPixelCount; i++) {
        t[i] = 20.0f + 10.0f * std::sin(static_cast<float>(i) * 0.05f);
    }
    return t;
}

void BM_FrameCsv(benchmark::State &state) {
    const auto t = scene();
    for (auto _ : state) {
        benchmark::DoNotOptimize(calvendra::imaging::frame_csv(t.data()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameCsv);

void BM_FramePng(benchmark::State &state) {
    const auto t = scene();
    const int scale = static_cast<int>(state.range(0));
    const std::string path = "/tmp/calvendra-bench-frame.png";
    std::string error;
    // Each iteration times the whole export: finding the colour scale, drawing the portrait image
    // and writing the file, which overwrites the one before.
    for (auto _ : state) {
        const auto rgb = tools::portrait_image(t.data(), tools::auto_scale(t.data()), scale);
        if (!tools::write_png(path, rgb, 24 * scale, 32 * scale, error)) {
            state.SkipWithError(error.c_str());
            // SkipWithError does not leave a range-based loop by itself, so the break is needed.
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
// The argument is the enlargement: 1 writes 24 by 32 pixels, 10 writes 240 by 320, a hundred times
// as many.
BENCHMARK(BM_FramePng)->Arg(1)->Arg(10);

}  // namespace

BENCHMARK_MAIN();
