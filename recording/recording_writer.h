// Writes a recording: the header first, then one record per sub-page, each
// flushed at once so that a crash of the writing program costs at most the
// record being written. sync() puts what was written on the disk itself, so a
// power cut costs no more than what came after the last sync().
#ifndef CALVENDRA_TOOLS_RECORDING_WRITER_H
#define CALVENDRA_TOOLS_RECORDING_WRITER_H

#include <cstdio>
#include <memory>
#include <string>

#include "recording_format.h"

namespace calvendra::recording {

class RecordingWriter {
  public:
    // Creates `path` and writes the header. An existing file is replaced only
    // when `overwrite` is set. Null with a message on failure.
    static std::unique_ptr<RecordingWriter> create(const std::string &path, const Header &header,
                                                   bool overwrite, std::string &error);
    ~RecordingWriter();
    RecordingWriter(const RecordingWriter &) = delete;
    RecordingWriter &operator=(const RecordingWriter &) = delete;

    // Appends a record, numbering it in order (its sequence field is ignored).
    bool append(const SubPageRecord &record, std::string &error);
    // Flushes and waits until the records so far are on the disk (fdatasync).
    bool sync(std::string &error);
    // Flushes and closes; false with a message when the data did not reach the file.
    bool close(std::string &error);

    std::uint32_t records_written() const { return sequence_; }
    // The file's size: header and records.
    std::uint64_t bytes_written() const {
        return kHeaderBytes + std::uint64_t{sequence_} * kRecordBytes;
    }
    const std::string &path() const { return path_; }

  private:
    RecordingWriter(std::FILE *file, std::string path) : file_(file), path_(std::move(path)) {}
    bool write(const std::uint8_t *bytes, std::size_t size, std::string &error);

    std::FILE *file_;
    std::string path_;
    std::uint32_t sequence_ = 0;
};

}  // namespace calvendra::recording

#endif
