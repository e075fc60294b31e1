/*
 * Replaces the I2C driver under the sensor library: the driver's read and write functions go to
 * the active FakeSensor, or return -1 when there is none. A sensor answers reads from scripted
 * values queued for an address, then from its memory, and can be told to fail by transfer number
 * or by kind and address. Each transfer it receives is logged, failed or not, and tests compare or
 * print that log. Memory, scripts and failures therefore have to be set up before the code under
 * test runs.
 */
#include "fake_bus.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "mlx90640-driver/MLX90640_I2C_Driver.h"

namespace calvendra::fakebus {
namespace {

// Does not own the sensor; the constructor and destructor keep it up to date.
FakeSensor *g_active = nullptr;

constexpr uint8_t kGeneralResetSlave = 0x33;
constexpr uint16_t kGeneralResetAddress = 0x0006;

}  // namespace

// One word for each 16-bit address, so no lookup needs a range check. The former active sensor is
// saved before the body replaces it.
FakeSensor::FakeSensor() : memory_(0x10000, 0), previous_(g_active) {
    g_active = this;
}

// Sensors nest: an inner one hands the bus back to the one it replaced.
FakeSensor::~FakeSensor() {
    // Relies on sensors being destroyed in the reverse order of their creation, as nested scopes
    // do.
    if (g_active == this) {
        g_active = previous_;
    }
}

FakeSensor *FakeSensor::Active() {
    return g_active;
}

void FakeSensor::Load(uint16_t address, const std::vector<uint16_t> &words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The address wraps at 16 bits: the word after 0xFFFF lands at 0x0000.
        memory_[static_cast<uint16_t>(address + i)] = words[i];
    }
}

// Values are added behind those still waiting; each read of the address uses up one, and memory
// answers again once the queue is empty.
void FakeSensor::Script(uint16_t address, std::vector<uint16_t> values) {
    auto &queue = scripts_[address];
    queue.insert(queue.end(), values.begin(), values.end());
}

void FakeSensor::DataReadyAfter(int notReadyPolls, int subPage) {
    // Taken from memory now, so a status word loaded later does not alter these polls.
    // DataReadyAfter(2, 1) queues two idle words, then one with the ready bit and bit 0 set. The
    // number of polls must not be negative.
    const uint16_t idle = memory_[kStatusRegister] & ~kDataReady & ~1u;
    std::vector<uint16_t> polls(static_cast<std::size_t>(notReadyPolls), idle);
    polls.push_back(static_cast<uint16_t>(idle | kDataReady | (subPage & 1)));
    Script(kStatusRegister, polls);
}

bool FakeSensor::ShouldFail(Op op, uint16_t address) const {
    // Ends a loop that would otherwise poll forever for data that never becomes ready.
    if (op == Op::kRead && address == kStatusRegister && idlePolls_ >= kMaxIdlePolls) {
        return true;
    }
    // The current transfer is not logged yet, so the log's size is its index, counted from 0.
    return failIndices_.count(log_.size()) != 0 || failAddresses_.count({op, address}) != 0;
}

void FakeSensor::CountIdlePoll(uint16_t address, uint16_t count, const uint16_t *data) {
    // Only single-word status reads count, and one that finds data ready starts the count again.
    if (address == kStatusRegister && count == 1) {
        idlePolls_ = (data[0] & kDataReady) == 0 ? idlePolls_ + 1 : 0;
    }
}

int FakeSensor::OnRead(uint8_t slave, uint16_t address, uint16_t count, uint16_t *data) {
    Transfer transfer{Op::kRead, slave, address, count, {}, -1};
    // A malformed read fails with -1 and is logged without words; scripts and memory stay
    // untouched, as they do on a set failure.
    const bool wellFormed = data != nullptr && count != 0 && count <= MLX90640_I2C_MAX_READ_WORDS;
    if (wellFormed && !ShouldFail(Op::kRead, address)) {
        for (uint16_t i = 0; i < count; ++i) {
            const uint16_t cell = static_cast<uint16_t>(address + i);
            auto script = scripts_.find(cell);
            if (script != scripts_.end() && !script->second.empty()) {
                data[i] = script->second.front();
                script->second.pop_front();
            } else {
                data[i] = memory_[cell];
            }
        }
        transfer.words.assign(data, data + count);
        transfer.result = 0;
        CountIdlePoll(address, count, data);
    }
    log_.push_back(transfer);
    return transfer.result;
}

int FakeSensor::OnWrite(uint8_t slave, uint16_t address, uint16_t word) {
    Transfer transfer{Op::kWrite, slave, address, 1, {word}, -1};
    if (!ShouldFail(Op::kWrite, address)) {
        // Queued scripts still come first when this address is read back.
        memory_[address] = word;
        transfer.result = 0;
    }
    log_.push_back(transfer);
    return transfer.result;
}

std::string FakeSensor::Describe() const {
    std::ostringstream out;
    for (const Transfer &t : log_) {
        char line[96];
        if (t.op == Op::kRead) {
            std::snprintf(line, sizeof line, "read  slave 0x%02X at 0x%04X, %u word(s) -> %d\n",
                          t.slave, t.address, t.count, t.result);
        } else {
            std::snprintf(line, sizeof line, "write slave 0x%02X at 0x%04X, 0x%04X -> %d\n",
                          t.slave, t.address, t.words.at(0), t.result);
        }
        out << line;
    }
    return out.str();
}

bool FakeSensor::LogMatches(const std::vector<Expected> &expected) const {
    // The lengths must agree first, because std::equal walks the log by the length of the expected
    // list. Slave address and result are not compared.
    if (expected.size() != log_.size()) {
        return false;
    }
    return std::equal(
        expected.begin(), expected.end(), log_.begin(), [](const Expected &e, const Transfer &t) {
            if (e.op != t.op || e.address != t.address) {
                return false;
            }
            // The one field holds the word for a write and the word count for a read.
            return e.op == Op::kWrite ? t.words.at(0) == e.countOrWord : t.count == e.countOrWord;
        });
}

}  // namespace calvendra::fakebus

using calvendra::fakebus::FakeSensor;

void MLX90640_I2CInit(void) {}

void MLX90640_I2CFreqSet(int) {}

// The fake bus prints nothing, so there is nothing to redirect.
void MLX90640_I2CSetReporter(MLX90640_I2CReportFn, void *) {}

int MLX90640_I2CRead(uint8_t slaveAddr, uint16_t startAddress, uint16_t nMemAddressRead,
                     uint16_t *data) {
    FakeSensor *sensor = FakeSensor::Active();
    return sensor != nullptr ? sensor->OnRead(slaveAddr, startAddress, nMemAddressRead, data) : -1;
}

int MLX90640_I2CWrite(uint8_t slaveAddr, uint16_t writeAddress, uint16_t data) {
    FakeSensor *sensor = FakeSensor::Active();
    return sensor != nullptr ? sensor->OnWrite(slaveAddr, writeAddress, data) : -1;
}

int MLX90640_I2CGeneralReset(void) {
    // Sent as an ordinary write, so the reset appears in the log and can be expected like any
    // other transfer.
    MLX90640_I2CWrite(calvendra::fakebus::kGeneralResetSlave,
                      calvendra::fakebus::kGeneralResetAddress, 0x0000);
    return 0;
}
