/*
 * Puts a recording into a file through one stdio stream. The header is written before create()
 * hands the writer out, and records follow through the same flushing write, numbered by a counter
 * that moves only on success. Callers who need to know that the data arrived end with close(),
 * since the destructor has no way to report a failure.
 */
#include "recording_writer.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace calvendra::recording {

std::unique_ptr<RecordingWriter> RecordingWriter::create(const std::string &path,
                                                         const Header &header, bool overwrite,
                                                         std::string &error) {
    // "x" refuses to replace a file: a recording may be someone's only evidence.
    // "e": the descriptor is not handed to programs the process starts.
    std::FILE *file = std::fopen(path.c_str(), overwrite ? "wbe" : "wbxe");
    if (file == nullptr) {
        error = errno == EEXIST ? path + " exists already (--force replaces it)"
                                : "cannot create " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<RecordingWriter> writer(new RecordingWriter(file, path));
    const HeaderBytes bytes = encode_header(header);
    // When the header cannot be written, returning drops `writer`, whose destructor closes the
    // stream.
    if (!writer->write(bytes.data(), bytes.size(), error)) {
        return nullptr;
    }
    return writer;
}

RecordingWriter::~RecordingWriter() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

bool RecordingWriter::write(const std::uint8_t *bytes, std::size_t size, std::string &error) {
    if (std::fwrite(bytes, 1, size, file_) != size || std::fflush(file_) != 0) {
        error = "cannot write " + path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool RecordingWriter::append(const SubPageRecord &record, std::string &error) {
    SubPageRecord numbered = record;
    numbered.sequence = sequence_;
    const RecordBytes bytes = encode_record(numbered);
    if (!write(bytes.data(), bytes.size(), error)) {
        return false;
    }
    // Counted only once the whole record is out, so the next append reuses the number of a failed
    // one and bytes_written() leaves it out.
    sequence_++;
    return true;
}

bool RecordingWriter::sync(std::string &error) {
    if (file_ == nullptr) {
        return true;
    }
    // fdatasync covers only what the kernel already holds, so stdio's own buffer has to be flushed
    // first.
    if (std::fflush(file_) != 0 || fdatasync(fileno(file_)) != 0) {
        error = "cannot write " + path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool RecordingWriter::close(std::string &error) {
    if (file_ == nullptr) {
        return true;
    }
    std::FILE *file = file_;
    // Cleared before fclose, which ends the stream even when it fails: the destructor must not
    // close it a second time.
    file_ = nullptr;
    if (std::fclose(file) != 0) {
        error = "cannot finish " + path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace calvendra::recording
