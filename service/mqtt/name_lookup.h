// The broker's name resolved on a thread of its own that nobody waits for:
// a resolver that never answers holds up that thread alone, and a stop goes
// on without it. The thread owns its share of the result, so it may outlive
// whoever asked.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace calvendra::service::mqtt {

class NameLookup {
  public:
    // Starts resolving `host` (TCP addresses); a numeric address is done at once.
    static std::shared_ptr<NameLookup> start(const std::string &host);

    bool done() const;
    // Numeric addresses in the resolver's order; empty with error() set on failure.
    std::vector<std::string> addresses() const;
    std::string error() const;

  private:
    void finish(std::vector<std::string> addresses, std::string error);

    mutable std::mutex mutex_;
    bool done_ = false;
    std::vector<std::string> addresses_;
    std::string error_;
};

}  // namespace calvendra::service::mqtt
