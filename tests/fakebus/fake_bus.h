// A scripted sensor behind the five transport functions, for tests and fuzzers
// of the register and frame code. It holds a 64 Ki-word address space, answers
// reads and writes from it, logs every transfer, fails the transfers a test
// picks and plays scripted values for chosen addresses (status polls).
//
// One FakeSensor at a time is the bus: the constructor installs it, the
// destructor gives the bus back to the sensor it replaced. Without one, every
// transfer fails with -1. Refused transfers print nothing (fuzzers stay quiet).
#ifndef CALVENDRA_TESTS_FAKE_BUS_H
#define CALVENDRA_TESTS_FAKE_BUS_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace calvendra::fakebus {

enum class Op { kRead, kWrite };

struct Transfer {
    Op op;
    uint8_t slave;
    uint16_t address;
    uint16_t count;               // words asked for (1 for a write)
    std::vector<uint16_t> words;  // read: what was delivered; write: the one word sent
    int result;                   // what the transport function returned
};

// Shorthand for expectations: a read of `count` words or a write of `word`.
struct Expected {
    Op op;
    uint16_t address;
    uint16_t countOrWord;
};
inline Expected Read(uint16_t address, uint16_t count) {
    return {Op::kRead, address, count};
}
inline Expected Write(uint16_t address, uint16_t word) {
    return {Op::kWrite, address, word};
}

class FakeSensor {
  public:
    static constexpr uint16_t kStatusRegister = 0x8000;
    static constexpr uint16_t kControlRegister1 = 0x800D;
    static constexpr uint16_t kDataReady = 0x0008;
    // The library polls for data-ready without end; after this many polls in a
    // row that find it low, the next poll fails, so a test that forgot to script
    // a measurement ends with -1 instead of hanging.
    static constexpr int kMaxIdlePolls = 100000;

    FakeSensor();
    ~FakeSensor();
    FakeSensor(const FakeSensor &) = delete;
    FakeSensor &operator=(const FakeSensor &) = delete;

    // The installed sensor, or nullptr.
    static FakeSensor *Active();

    uint16_t &Word(uint16_t address) { return memory_[address]; }
    void Load(uint16_t address, const std::vector<uint16_t> &words);

    // Reads of `address` return these values in turn, then its stored word.
    void Script(uint16_t address, std::vector<uint16_t> values);
    // The next status polls: `notReadyPolls` without data-ready, then one with
    // it and the sub-page bit.
    void DataReadyAfter(int notReadyPolls, int subPage);

    // Transfer number `index` (0-based, counted over the whole log) fails.
    void FailTransfer(std::size_t index) { failIndices_.insert(index); }
    // Every transfer of this kind at this start address fails.
    void FailAddress(Op op, uint16_t address) { failAddresses_.insert({op, address}); }

    const std::vector<Transfer> &Log() const { return log_; }
    void ClearLog() { log_.clear(); }
    // The log as one line per transfer, for assertion messages.
    std::string Describe() const;
    // True when the log has exactly these transfers, in order.
    bool LogMatches(const std::vector<Expected> &expected) const;

    // Entry points of the transport functions.
    int OnRead(uint8_t slave, uint16_t address, uint16_t count, uint16_t *data);
    int OnWrite(uint8_t slave, uint16_t address, uint16_t word);

  private:
    bool ShouldFail(Op op, uint16_t address) const;
    void CountIdlePoll(uint16_t address, uint16_t count, const uint16_t *data);

    std::vector<uint16_t> memory_;
    std::map<uint16_t, std::deque<uint16_t>> scripts_;
    std::set<std::size_t> failIndices_;
    std::set<std::pair<Op, uint16_t>> failAddresses_;
    std::vector<Transfer> log_;
    int idlePolls_ = 0;
    FakeSensor *previous_;
};

}  // namespace calvendra::fakebus

#endif  // CALVENDRA_TESTS_FAKE_BUS_H
