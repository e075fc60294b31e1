/*
 * Serves encoded sub-page records to local programs over a Unix stream socket. listen() claims the
 * path, start() launches two threads, and stop() joins both before it closes any descriptor. The
 * pump thread takes records from the feed, encodes them and appends them to the subscribers'
 * queues, then wakes the serve thread through an eventfd. The serve thread accepts, reads, writes
 * and removes subscribers, and is the only one to touch their sockets while it runs. The mutex
 * guards what the two share: the subscriber list, the waiting headers and queues, and the
 * counters.
 */
#include "share/share_server.h"

#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace calvendra::service::share {
namespace {

// The longest single wait for a record, so the pump thread looks at stopping_ again after about
// this time when the feed is silent.
constexpr std::chrono::milliseconds kFeedWait{200};
constexpr int kListenBacklog = 8;

std::string system_error(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

bool fill_address(const std::string &path, sockaddr_un &address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too: sun_path has 108 bytes on Linux, so 107 characters are
    // the most accepted.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string parent_of(const std::string &path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A socket file nobody answers on is what a service that was killed leaves;
// one that answers belongs to a service still running.
bool clear_stale_socket(const std::string &path, std::string &error) {
    struct stat info;
    // lstat looks at the entry itself, so a symbolic link is refused as not a socket even when it
    // points at one.
    if (lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        error = system_error(path);
        return false;
    }
    if (!S_ISSOCK(info.st_mode)) {
        error = path + " exists and is not a socket";
        return false;
    }
    sockaddr_un address;
    fill_address(path, address);
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool answered =
        probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (probe >= 0) {
        close(probe);
    }
    if (answered) {
        error = "another program serves sub-pages at " + path;
        return false;
    }
    if (unlink(path.c_str()) != 0) {
        error = system_error("cannot remove the stale socket " + path);
        return false;
    }
    return true;
}

bool group_id(const std::string &name, gid_t &gid, std::string &error) {
    std::vector<char> buffer(16384);
    group entry;
    group *found = nullptr;
    const int status = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (status != 0 || found == nullptr) {
        error = "share group " + name + ": no such group";
        return false;
    }
    gid = found->gr_gid;
    return true;
}

// Binds in a private directory beside the path, gives the socket its group
// and mode there, and only then moves it into place, so that nobody can
// connect while it still has the default permissions.
int bind_with_permissions(const ShareOptions &options, std::string &error) {
    // mkdtemp replaces the six X in place and creates the directory with mode 0700; being beside
    // the target keeps the later rename within one file system. The staged name is 26 characters
    // longer than the parent directory, so a parent of more than 81 characters fails even if the
    // final path would fit in 107.
    std::string scratch = parent_of(options.path) + "/.calvendra-share-XXXXXX";
    if (mkdtemp(scratch.data()) == nullptr) {
        error = system_error("cannot create a socket in " + parent_of(options.path));
        return -1;
    }
    const std::string staged = scratch + "/s";
    sockaddr_un address;
    int fd = -1;
    if (!fill_address(staged, address)) {
        error = "the directory of " + options.path + " has too long a path for a socket";
    } else if ((fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) < 0) {
        error = system_error("socket");
    } else if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        error = system_error("bind " + options.path);
    } else {
        gid_t gid = 0;
        // The branch is empty because group_id has already filled error; control goes on to the
        // clean-up below. Without a group both group steps are skipped and the socket keeps the
        // group it was created with.
        if (!options.group.empty() && !group_id(options.group, gid, error)) {
        } else if (!options.group.empty() && chown(staged.c_str(), -1, gid) != 0) {
            error = system_error("cannot give " + options.path + " to group " + options.group);
        } else if (chmod(staged.c_str(), options.mode) != 0) {
            error = system_error("chmod " + options.path);
        } else if (rename(staged.c_str(), options.path.c_str()) != 0) {
            error = system_error("cannot put the socket at " + options.path);
        } else if (listen(fd, kListenBacklog) != 0) {
            // The message is built before unlink can change errno. The rename has already
            // happened, so the file to remove is the final one, and the unlink of the staged name
            // below finds nothing.
            error = system_error("listen " + options.path);
            unlink(options.path.c_str());
        } else {
            rmdir(scratch.c_str());
            return fd;
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    unlink(staged.c_str());
    rmdir(scratch.c_str());
    return -1;
}

std::int64_t unix_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool check_share_options(const ShareOptions &options, std::string &error) {
    sockaddr_un address;
    if (!fill_address(options.path, address)) {
        error = "share path must have 1 to " + std::to_string(sizeof address.sun_path - 1) +
                " characters";
        return false;
    }
    if (options.mode > 0777) {
        error = "share mode must be permission bits (0 to 0777)";
        return false;
    }
    if (options.max_subscribers < 1 || options.queued_records < 1) {
        error = "share limits must be at least 1";
        return false;
    }
    return true;
}

ShareServer::ShareServer(RecordFeed &feed, ShareOptions options)
    : feed_(feed), options_(std::move(options)) {}

ShareServer::~ShareServer() {
    stop();
}

bool ShareServer::listen(std::string &error) {
    if (!check_share_options(options_, error) || !clear_stale_socket(options_.path, error)) {
        return false;
    }
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) {
        error = system_error("eventfd");
        return false;
    }
    listen_fd_ = bind_with_permissions(options_, error);
    if (listen_fd_ < 0) {
        return false;
    }
    struct stat info;
    // A rename keeps the inode, so this identifies the socket just bound; stop() compares against
    // it before it removes the file.
    if (stat(options_.path.c_str(), &info) == 0) {
        socket_device_ = info.st_dev;
        socket_inode_ = info.st_ino;
    }
    return true;
}

void ShareServer::start() {
    if (listen_fd_ < 0 || pump_thread_.joinable()) {
        return;
    }
    started_unix_ns_ = unix_now_ns();
    pump_thread_ = std::thread([this] { pump(); });
    serve_thread_ = std::thread([this] { serve(); });
}

void ShareServer::stop() {
    // The flag goes up before the wake-up: the other way round, the serve thread could consume the
    // wake-up, see the flag still down and block in poll again.
    stopping_ = true;
    if (wake_fd_ >= 0) {
        wake();
    }
    if (pump_thread_.joinable()) {
        pump_thread_.join();
    }
    if (serve_thread_.joinable()) {
        serve_thread_.join();
    }
    close_all();
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        // Only our own socket: a later service may have put its own there.
        struct stat info;
        if (stat(options_.path.c_str(), &info) == 0 && info.st_dev == socket_device_ &&
            info.st_ino == socket_inode_) {
            unlink(options_.path.c_str());
        }
    }
    // Closed last, because the pump thread writes to it and the serve thread polls it until both
    // are joined.
    if (wake_fd_ >= 0) {
        close(wake_fd_);
        wake_fd_ = -1;
    }
}

ShareStats ShareServer::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    ShareStats stats = stats_;
    stats.subscribers = subscribers_.size();
    return stats;
}

void ShareServer::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof one);
}

// Encodes each record once and queues it for every subscriber, dropping the
// oldest queued record of any whose queue is full.
void ShareServer::pump() {
    std::uint64_t after = 0;
    while (!stopping_) {
        std::uint64_t number = 0;
        auto record = feed_.next(after, number, kFeedWait);
        if (!record) {
            continue;
        }
        after = number;
        const auto header = feed_.header();
        record->sequence = static_cast<std::uint32_t>(number);
        const recording::RecordBytes encoded = recording::encode_record(*record);
        // One buffer is shared by all the queues: a slow subscriber holds a reference rather than
        // a copy, and the last one to let go frees it.
        auto bytes =
            std::make_shared<const std::vector<std::uint8_t>>(encoded.begin(), encoded.end());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto &subscriber : subscribers_) {
                // A session started again: its header first.
                if (header && header != subscriber->session) {
                    queue_header(*subscriber, header);
                }
                // With queued_records at 3 and records 5, 6 and 7 waiting, record 8 pushes out 5
                // and leaves 6, 7 and 8. A slow reader thus loses records but does not hold up the
                // pump.
                if (subscriber->queue.size() >= options_.queued_records) {
                    subscriber->queue.pop_front();
                    ++stats_.records_dropped;
                }
                subscriber->queue.push_back(bytes);
            }
        }
        wake();
    }
}

ShareServer::Bytes ShareServer::encoded_header(const recording::Header &header) const {
    recording::Header sent = header;
    // A reader tells a service started anew by this time.
    if (sent.settings.start_unix_ns == 0) {
        sent.settings.start_unix_ns = started_unix_ns_;
    }
    const recording::HeaderBytes encoded = recording::encode_header(sent);
    return std::make_shared<const std::vector<std::uint8_t>>(encoded.begin(), encoded.end());
}

// Records still queued belong to the session that ended; they are dropped
// so that none reaches a reader after the new header. Called locked.
void ShareServer::queue_header(Subscriber &subscriber,
                               const std::shared_ptr<const recording::Header> &header) {
    stats_.records_dropped += subscriber.queue.size();
    subscriber.queue.clear();
    // Only waiting data is replaced. What sits in sending is left alone, so a record already half
    // written is finished before the header follows and the reader keeps its place in the stream.
    subscriber.header = encoded_header(*header);
    subscriber.session = header;
    ++stats_.headers_resent;
}

void ShareServer::serve() {
    std::vector<pollfd> fds;
    while (!stopping_) {
        // Slot 0 is the listening socket, slot 1 the eventfd, and subscriber n has slot n + 2.
        fds.clear();
        fds.push_back({listen_fd_, POLLIN, 0});
        fds.push_back({wake_fd_, POLLIN, 0});
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto &subscriber : subscribers_) {
                // POLLOUT is asked for only with something to send; an idle socket is usually
                // writable and would make poll return at once, over and over.
                const bool pending =
                    subscriber->sending || subscriber->header || !subscriber->queue.empty();
                fds.push_back(
                    {subscriber->fd, static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0});
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            continue;  // EINTR
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] const ssize_t got = read(wake_fd_, &count, sizeof count);
        }
        // Subscribers are only added and removed on this thread, so the
        // indices still match the poll set.
        for (std::size_t i = fds.size(); i-- > 2;) {
            Subscriber &subscriber = *subscribers_[i - 2];
            const short events = fds[i].revents;
            const bool gone = (events & (POLLERR | POLLHUP | POLLNVAL)) ||
                              ((events & POLLIN) && !drain_input(subscriber)) ||
                              ((events & POLLOUT) && !write_out(subscriber));
            if (gone) {
                close(subscriber.fd);
                std::lock_guard<std::mutex> lock(mutex_);
                subscribers_.erase(subscribers_.begin() + static_cast<std::ptrdiff_t>(i - 2));
            }
        }
        if (fds[0].revents & POLLIN) {
            accept_subscriber();
        }
    }
}

// A subscriber is taken only once there is a header to give it, and only
// up to the limit; one turned away sees its connection closed at once.
void ShareServer::accept_subscriber() {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    auto header = feed_.header();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!header || subscribers_.size() >= options_.max_subscribers) {
        ++stats_.turned_away;
        close(fd);
        return;
    }
    auto subscriber = std::make_unique<Subscriber>();
    subscriber->fd = fd;
    // The header goes straight into sending, ahead of the records pump() queues from now on;
    // session remembers which header it was, so pump() does not send it again.
    subscriber->sending = encoded_header(*header);
    subscriber->session = header;
    subscribers_.push_back(std::move(subscriber));
    ++stats_.accepted;
}

// Writes until the socket is full or nothing waits, and returns false only for an error that ends
// the subscription. sending and offset belong to the serve thread, so the mutex is held just to
// take the next buffer and not during send().
bool ShareServer::write_out(Subscriber &subscriber) {
    for (;;) {
        if (!subscriber.sending) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (subscriber.header) {
                subscriber.sending = std::move(subscriber.header);
                subscriber.header.reset();
            } else if (subscriber.queue.empty()) {
                return true;
            } else {
                subscriber.sending = subscriber.queue.front();
                subscriber.queue.pop_front();
            }
            subscriber.offset = 0;
        }
        const auto &bytes = *subscriber.sending;
        // send may take only part: if it accepts 600 of 1000 bytes, offset becomes 600 and the
        // next call starts there. MSG_NOSIGNAL turns a closed peer into an error return instead of
        // SIGPIPE.
        const ssize_t sent = send(subscriber.fd, bytes.data() + subscriber.offset,
                                  bytes.size() - subscriber.offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        subscriber.offset += static_cast<std::size_t>(sent);
        if (subscriber.offset == bytes.size()) {
            // Records are told from headers by their length, so the count relies on the two
            // lengths being different.
            if (bytes.size() == recording::kRecordBytes) {
                std::lock_guard<std::mutex> lock(mutex_);
                ++stats_.records_sent;
            }
            subscriber.sending.reset();
        }
    }
}

// Subscribers have nothing to say; what they send is read and dropped, one
// small read per turn so that a subscriber that keeps writing cannot hold
// this thread, and the end of their stream is the end of the subscription.
// One that sends more than its budget is cut off.
bool ShareServer::drain_input(Subscriber &subscriber) {
    std::uint8_t scratch[512];
    const ssize_t got = recv(subscriber.fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (got == 0) {
        return false;
    }
    if (got < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    // The total runs over the whole subscription: with a budget of 1000, two full reads of 512
    // make 1024 and end it.
    subscriber.received += static_cast<std::size_t>(got);
    if (subscriber.received > options_.input_budget) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.flooders_dropped;
        return false;
    }
    return true;
}

void ShareServer::close_all() {
    // stop() has joined both threads by now; the lock is for stats(), which other threads may
    // still call.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &subscriber : subscribers_) {
        close(subscriber->fd);
    }
    subscribers_.clear();
}

}  // namespace calvendra::service::share
