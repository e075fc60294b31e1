// The endpoints for programs other than the page: snapshots, the MJPEG
// stream, the frame as JSON and CSV, metrics and liveness; and access control.
#include <microhttpd.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "http/frame_text.h"
#include "http/http_response.h"
#include "http/request_path.h"
#include "http/web_server.h"

namespace calvendra::service::http {
namespace {

// is_program_endpoint and serve_program_endpoint both go through these paths and compare them
// whole, with case, so a new path has to be added in both places.
constexpr const char kSnapshotPng[] = "/snapshot.png";
constexpr const char kSnapshotJpeg[] = "/snapshot.jpg";
constexpr const char kMjpeg[] = "/stream.mjpg";
constexpr const char kFrameJson[] = "/frame.json";
constexpr const char kFrameCsv[] = "/frame.csv";
constexpr const char kMetrics[] = "/metrics";
constexpr const char kHealth[] = "/healthz";
// The stream's Content-Type and the head of each part both take the boundary from here. A client
// finds the parts by matching the two, so they must stay equal.
constexpr const char kBoundary[] = "calvendraframe";

// libmicrohttpd calls this once for each query argument, and MHD_YES asks for the next. Repeated
// names are kept as separate entries, so that a caller can notice an option given twice, as
// serve_control does.
MHD_Result collect_parameter(void *cls, MHD_ValueKind, const char *key, const char *value) {
    auto &out = *static_cast<std::vector<QueryParameter> *>(cls);
    QueryParameter p;
    p.name = key != nullptr ? key : "";
    // A null value means the argument came without an equals sign. p.value then stays unset, which
    // keeps ?raw apart from ?raw= with its empty text.
    if (value != nullptr) {
        p.value = std::string(value);
    }
    out.push_back(std::move(p));
    return MHD_YES;
}

std::vector<QueryParameter> query_of(MHD_Connection *connection) {
    std::vector<QueryParameter> parameters;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &collect_parameter, &parameters);
    return parameters;
}

// For the resources without options: any option is a mistake worth saying.
bool refuse_any_option(MHD_Connection *connection, int &queued) {
    // `queued` is written only when this returns true, so a caller may pass it on only then. Of
    // several options the first is the one named.
    const auto parameters = query_of(connection);
    if (parameters.empty()) {
        return false;
    }
    queued = queue_error_message(
        connection, MHD_HTTP_BAD_REQUEST,
        "unknown option " + quoted_input(parameters.front().name) + "; this resource takes none\n");
    return true;
}

// A 503 and not a 404, since the resource exists and works once a frame is in. queue_error_message
// adds a Retry-After header for this status.
int no_frame_yet(MHD_Connection *connection) {
    return queue_error_message(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                               "no frame from the sensor yet\n");
}

}  // namespace

// The frame's nanoseconds are cut to milliseconds before subtracting: a frame at 5000000000 ns is
// at 5000 ms, so at 5120 ms its age is 120. The wall clock can be set back, and at 4990 ms the
// difference of -10 is reported as 0.
std::int64_t frame_age_ms(const core::ThermalFrame &frame) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    return std::max<std::int64_t>(0, now - frame.unix_ns / 1000000);
}

// One MJPEG client: the part being sent (boundary and headers, the JPEG shared
// with every other client of the same options, the closing line). Its reader
// runs on the server's event loop and never waits: with nothing due it parks
// the connection until the feed wakes it.
struct WebServer::MjpegStream {
    // The request is copied, so the stream does not depend on the parsed one in serve_mjpeg, which
    // is gone when that function returns.
    MjpegStream(WebServer *owner, MHD_Connection *its_connection, PictureRequest wanted)
        : server(owner), connection(its_connection), request(wanted) {}

    WebServer *server;
    MHD_Connection *connection;
    PictureRequest request;
    // Frames numbered up to this one count as sent.
    std::uint64_t last_seq = 0;
    // Starting at the clock's epoch makes the first frame of a rate-limited stream due at once.
    std::chrono::steady_clock::time_point next_due{};
    std::chrono::steady_clock::time_point last_sent = std::chrono::steady_clock::now();
    std::string head;
    EncodedPicture jpeg;
    std::size_t sent = 0;  // of head + jpeg + "\r\n"

    // Reads through jpeg, so it may be called only once a picture is set; read tests jpeg first
    // for that reason. A head of 90 bytes and a JPEG of 5000 give 90 + 5000 + 2 = 5092.
    std::size_t part_size() const { return head.size() + jpeg->size() + 2; }

    // The frame to send now, if any: at the requested rate the newest once
    // due, otherwise the next in order. After kKeepAliveSeconds without one
    // the last part goes again, so a vanished client is noticed.
    std::shared_ptr<const core::ThermalFrame> next_frame() const {
        const auto now = std::chrono::steady_clock::now();
        if (request.fps > 0 && now < next_due) {
            return nullptr;
        }
        // With a rate, frames that came in between are skipped: if 10 was sent last and 14 is the
        // newest when the time is due, 14 goes out. Without a rate this stays null, and next_after
        // below picks the frame.
        auto frame = request.fps > 0 ? server->hub_.latest() : nullptr;
        if (!frame || frame->seq <= last_seq) {
            frame = server->hub_.next_after(last_seq);
        }
        // jpeg is unset until a first part has been built, so a client still waiting for its first
        // frame gets no repeat. The repeated frame passes through next_part like a new one, which
        // sets last_sent again and so restarts the keep-alive time.
        if (!frame && jpeg && now - last_sent >= std::chrono::seconds(kKeepAliveSeconds)) {
            frame = server->hub_.latest();
        }
        return frame;
    }

    enum class Part { ready, none, failed };

    // Replaces the part being sent. The old head, jpeg and sent stay as they are unless the result
    // is ready, so call it only when the current part is finished. A failed encoding has already
    // moved next_due, which does not matter because read then ends the stream.
    Part next_part() {
        const auto frame = next_frame();
        if (!frame) {
            return Part::none;
        }
        if (request.fps > 0) {
            const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(1.0 / request.fps));
            const auto now = std::chrono::steady_clock::now();
            // Counting from the due time and not from now keeps small delays from adding up. At 5
            // fps the period is 200 ms: due at 1000 and sent at 1050, the next is due at 1200.
            // Sent at 1300, that time has passed, so the next is due at 1500 and no burst follows
            // to catch up.
            next_due = next_due + period < now ? now + period : next_due + period;
        }
        std::string error;
        EncodedPicture encoded =
            server->pictures_.get(*frame, PictureFormat::mjpeg, request, error);
        if (!encoded) {
            return Part::failed;
        }
        last_seq = frame->seq;
        // jpeg shares ownership of the cached bytes, so they outlive their cache entry if it is
        // dropped while a slow client is still reading them.
        jpeg = std::move(encoded);
        head = std::string("--") + kBoundary +
               "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg->size()) +
               "\r\n\r\n";
        // Goes back to zero together with the new head and jpeg; an old offset would start the new
        // part somewhere in its middle.
        sent = 0;
        last_sent = std::chrono::steady_clock::now();
        return Part::ready;
    }

    // libmicrohttpd calls this when it can take more, with room for `max` bytes. One part may need
    // several calls, and `sent` remembers the place between them. The library's own position
    // argument is ignored, as it counts through the whole stream and not within a part.
    static ssize_t read(void *cls, std::uint64_t, char *buffer, std::size_t max) {
        auto &s = *static_cast<MjpegStream *>(cls);
        if (!s.jpeg || s.sent >= s.part_size()) {
            // Tested only between parts, so a shutdown does not make this function break off in
            // the middle of a JPEG.
            if (s.server->stopping_ || s.server->hub_.closed()) {
                return MHD_CONTENT_READER_END_OF_STREAM;
            }
            const Part part = s.next_part();
            if (part == Part::failed) {
                return MHD_CONTENT_READER_END_OF_STREAM;
            }
            if (part == Part::none) {
                // Zero tells the library that there are no bytes for now. That suits a parked
                // connection only, since one still running would be asked again straight away;
                // when park declines, the stream ends instead.
                return s.server->feed_.park(s.connection) ? 0 : MHD_CONTENT_READER_END_OF_STREAM;
            }
        }
        std::size_t n = 0;
        // Copies from whichever piece `sent` falls in until the buffer is full or the part ends.
        // With a head of 90, a JPEG of 5000 and room for 4096, the first call takes 90 and then
        // 4006 bytes; the second takes the remaining 994 and the 2 of the closing line. The next
        // part waits for another call, even if there is room left.
        while (n < max && s.sent < s.part_size()) {
            const std::size_t head_size = s.head.size();
            const std::size_t body_end = head_size + s.jpeg->size();
            const char *from = nullptr;
            std::size_t available = 0;
            if (s.sent < head_size) {
                from = s.head.data() + s.sent;
                available = head_size - s.sent;
            } else if (s.sent < body_end) {
                from = reinterpret_cast<const char *>(s.jpeg->data()) + (s.sent - head_size);
                available = body_end - s.sent;
            } else {
                // The closing line can be split between calls too: with one of its bytes sent,
                // this points at the line feed and one byte is left.
                from = "\r\n" + (s.sent - body_end);
                available = 2 - (s.sent - body_end);
            }
            const std::size_t take = std::min(available, max - n);
            std::memcpy(buffer + n, from, take);
            n += take;
            s.sent += take;
        }
        return static_cast<ssize_t>(n);
    }

    // libmicrohttpd calls this when the response is destroyed, and it is where the stream object
    // is freed. The server is reached through that object, so end_stream has to come before the
    // delete.
    static void release(void *cls) {
        auto *s = static_cast<MjpegStream *>(cls);
        s->server->end_stream(StreamKind::mjpeg);
        delete s;
    }
};

// A true answer is the precondition of serve_program_endpoint, which does not reject paths it does
// not know.
bool WebServer::is_program_endpoint(const std::string &path) {
    for (const char *known :
         {kSnapshotPng, kSnapshotJpeg, kMjpeg, kFrameJson, kFrameCsv, kMetrics, kHealth}) {
        if (path == known) {
            return true;
        }
    }
    return false;
}

namespace {

// Header names are compared without case, as HTTP defines them, so "authorization" and
// "Authorization" count as two of the same header.
MHD_Result count_authorization(void *count, MHD_ValueKind, const char *key, const char *) {
    if (strcasecmp(key, MHD_HTTP_HEADER_AUTHORIZATION) == 0) {
        ++*static_cast<int *>(count);
    }
    return MHD_YES;
}

// Without connection information the key is empty, the same key address_key gives for an address
// that is neither IPv4 nor IPv6.
std::string client_address_key(MHD_Connection *connection) {
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return info ? address_key(info->client_addr) : "";
}

}  // namespace

// True means the request may go on and nothing has been queued. False means an answer has been
// queued already: `queued` holds its result, and the caller must not queue another.
bool WebServer::authorised(MHD_Connection *connection, const std::string &path, int &queued) {
    // Liveness answers anyone: it says nothing about the scene.
    if (!auth_.enabled() || path == kHealth) {
        return true;
    }
    // Two could be judged differently here and by a proxy in front.
    int headers = 0;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &count_authorization, &headers);
    if (headers > 1) {
        ++auth_refusals_;
        queued = queue_error_message(connection, MHD_HTTP_BAD_REQUEST,
                                     "more than one Authorization header\n");
        return false;
    }
    const char *authorization =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    const std::string address = client_address_key(connection);
    // `authorization` is null when the header is absent, which gets the verdict `missing`. This is
    // the waiting form of the check, so a password that must be verified holds up the calling
    // thread until a worker has answered.
    const Authenticator::Verdict verdict = auth_.check(authorization, address);
    if (verdict == Authenticator::Verdict::allowed) {
        return true;
    }
    if (verdict == Authenticator::Verdict::throttled || verdict == Authenticator::Verdict::busy) {
        const bool throttled = verdict == Authenticator::Verdict::throttled;
        ++(throttled ? auth_throttled_ : auth_busy_);
        // These texts are static because MHD_RESPMEM_PERSISTENT makes the response point at them
        // without a copy. The size leaves out the terminating zero, which sizeof counts.
        static const char slow_down[] = "429 Too Many Requests: too many wrong passwords\n";
        static const char busy[] = "503 Service Unavailable: password checks are busy\n";
        MHD_Response *response =
            throttled
                ? MHD_create_response_from_buffer(
                      sizeof slow_down - 1, const_cast<char *>(slow_down), MHD_RESPMEM_PERSISTENT)
                : MHD_create_response_from_buffer(sizeof busy - 1, const_cast<char *>(busy),
                                                  MHD_RESPMEM_PERSISTENT);
        add_common_headers(response, "text/plain; charset=utf-8");
        // A throttled address is told its own remaining wait, while a busy pool asks for one
        // second, as a place there can come free at any time.
        const std::string wait = std::to_string(throttled ? auth_.retry_after(address).count() : 1);
        MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, wait.c_str());
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
        queued =
            queue(connection, throttled ? MHD_HTTP_TOO_MANY_REQUESTS : MHD_HTTP_SERVICE_UNAVAILABLE,
                  response);
        return false;
    }
    // A request without credentials is not counted: browsers usually send one first and add the
    // password after the challenge below.
    if (verdict == Authenticator::Verdict::refused) {
        ++auth_refusals_;
    }
    static const char text[] = "401 Unauthorized\n";
    MHD_Response *response = MHD_create_response_from_buffer(
        sizeof text - 1, const_cast<char *>(text), MHD_RESPMEM_PERSISTENT);
    add_common_headers(response, "text/plain; charset=utf-8");
    MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, auth_.challenge().c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    queued = queue(connection, MHD_HTTP_UNAUTHORIZED, response);
    return false;
}

// Expects a path that is_program_endpoint accepted. The tests run from the most specific down, and
// whatever is left at the end is answered as the health check, so a path missing here would get
// that answer.
int WebServer::serve_program_endpoint(MHD_Connection *connection, const std::string &path,
                                      bool head) {
    if (path == kSnapshotPng) {
        return serve_picture(connection, PictureFormat::png, head);
    }
    if (path == kSnapshotJpeg) {
        return serve_picture(connection, PictureFormat::jpeg, head);
    }
    if (path == kMjpeg) {
        return serve_mjpeg(connection, head);
    }
    if (path == kFrameJson || path == kFrameCsv) {
        // Holds a result only if raw_option finds a mistake, in which case the error answer is
        // already queued and its result is passed on.
        int refused = MHD_NO;
        const auto raw = raw_option(connection, refused);
        return raw ? serve_frame_text(connection, path == kFrameJson, *raw, head) : refused;
    }
    int refused = MHD_NO;
    if (refuse_any_option(connection, refused)) {
        return refused;
    }
    if (path == kMetrics) {
        return serve_metrics(connection, head);
    }
    return serve_health(connection, head);
}

// For a watchdog or monitor: 503 with the reason while the sensor has been
// quiet for longer than its stall time (a few sub-page periods).
int WebServer::serve_health(MHD_Connection *connection, bool head) {
    // Without a statistics source a default SensorStats is judged, so the answer still comes from
    // sensor_health.
    const core::SensorHealth health = core::sensor_health(stats_ ? stats_() : core::SensorStats());
    if (!health.healthy) {
        return queue_error_message(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                                   std::string(health.status) + ": " + health.reason + "\n");
    }
    const std::string text = std::string(health.status) + "\n";
    return queue_body(connection, text.data(), text.size(), "text/plain; charset=utf-8", head);
}

// An empty result means the 400 is already queued. A result holding false is a valid option value,
// so callers must test the optional itself and not what is in it.
std::optional<bool> WebServer::raw_option(MHD_Connection *connection, int &queued) {
    std::string error;
    const auto raw = parse_raw_option(query_of(connection), error);
    if (!raw) {
        queued = queue_error_message(connection, MHD_HTTP_BAD_REQUEST, error + "\n");
    }
    return raw;
}

int WebServer::serve_picture(MHD_Connection *connection, PictureFormat format, bool head) {
    std::string error;
    // The options are judged before the frame is looked up, so a mistake in them gets its 400 even
    // while there is no frame yet.
    const auto request = parse_picture_request(query_of(connection), format, error);
    if (!request) {
        return queue_error_message(connection, MHD_HTTP_BAD_REQUEST, error + "\n");
    }
    const auto frame = hub_.latest();
    if (!frame) {
        return no_frame_yet(connection);
    }
    const EncodedPicture bytes = pictures_.get(*frame, format, *request, error);
    if (!bytes) {
        return queue_error_message(connection, MHD_HTTP_INTERNAL_SERVER_ERROR,
                                   "cannot encode the picture: " + error + "\n");
    }
    return queue_body(connection, bytes->data(), bytes->size(),
                      format == PictureFormat::png ? "image/png" : "image/jpeg", head);
}

int WebServer::serve_mjpeg(MHD_Connection *connection, bool head) {
    std::string error;
    const auto request = parse_picture_request(query_of(connection), PictureFormat::mjpeg, error);
    if (!request) {
        return queue_error_message(connection, MHD_HTTP_BAD_REQUEST, error + "\n");
    }
    const std::string type = std::string("multipart/x-mixed-replace;boundary=") + kBoundary;
    // The callback holds the request by reference, so it has to run before this function returns;
    // the stream object it makes takes a copy. That object then belongs to the response, whose
    // release callback deletes it.
    return queue_stream(connection, StreamKind::mjpeg, type.c_str(), head,
                        [this, connection, &request] {
                            return MHD_create_response_from_callback(
                                MHD_SIZE_UNKNOWN, 32 * 1024, &MjpegStream::read,
                                new MjpegStream(this, connection, *request), &MjpegStream::release);
                        });
}

int WebServer::serve_frame_text(MHD_Connection *connection, bool json, bool raw, bool head) {
    const auto frame = hub_.latest();
    if (!frame) {
        return no_frame_yet(connection);
    }
    std::string text = json ? frame_json(*frame, raw) : frame_csv_document(*frame, raw);
    // The insertion goes right after the opening brace, so it relies on frame_json giving an
    // object with at least one member: {"seq":7} becomes {"age_ms":120,"seq":7}. The CSV has no
    // such field.
    if (json) {
        // How old the frame is when it is served: during a stall, the last
        // one is still served, and this says so.
        text.insert(1, "\"age_ms\":" + std::to_string(frame_age_ms(*frame)) + ",");
    }
    return queue_body(connection, text.data(), text.size(),
                      json ? "application/json" : "text/csv; charset=utf-8", head);
}

int WebServer::serve_metrics(MHD_Connection *connection, bool head) {
    const std::string text = metrics_->scrape();
    return queue_body(connection, text.data(), text.size(),
                      "text/plain; version=0.0.4; charset=utf-8", head);
}

core::MetricsRegistry::Registration WebServer::register_server_metrics() {
    // The callback captures the server and reads its counters each time it runs, so it must not
    // run after the server is gone.
    return metrics_->add([this](std::vector<core::MetricFamily> &out) {
        // Read once so that both samples agree. Event streams are what is left of all streams
        // taken: 7 taken with 3 of them MJPEG gives 4.
        const int mjpeg = mjpeg_streams_;
        out.push_back(
            core::MetricFamily{"calvendra_http_clients",
                               "Live streams being served, by kind.",
                               core::MetricType::gauge,
                               {{{{"stream", "events"}}, double(streams_.taken() - mjpeg)},
                                {{{"stream", "mjpeg"}}, double(mjpeg)}}});
        out.push_back(core::MetricFamily{"calvendra_http_connections",
                                         "HTTP connections open.",
                                         core::MetricType::gauge,
                                         {{{}, double(connections_.open())}}});
        out.push_back(
            core::MetricFamily{"calvendra_http_header_timeouts_total",
                               "Connections closed for not sending their request headers in time.",
                               core::MetricType::counter,
                               {{{}, double(header_deadline_.cut_off())}}});
        out.push_back(core::MetricFamily{"calvendra_http_auth_refusals_total",
                                         "Requests refused for wrong credentials.",
                                         core::MetricType::counter,
                                         {{{}, double(auth_refusals_.load())}}});
        // One copy of the counts serves both outcomes below.
        const Admission::Counts admission = admission_.counts();
        out.push_back(core::MetricFamily{
            "calvendra_http_admission_total",
            "Connections not taken (an address over its share, or every slot working), and idle "
            "ones closed to make room for an address holding none.",
            core::MetricType::counter,
            {{{{"outcome", "refused"}}, double(admission.refused)},
             {{{"outcome", "reclaimed"}}, double(admission.reclaimed)}}});
        out.push_back(core::MetricFamily{
            "calvendra_http_auth_held_off_total",
            "Requests answered at once without a password check: 429 while the client address "
            "backs off after wrong passwords, 503 while every check is taken.",
            core::MetricType::counter,
            {{{{"reason", "backing_off"}}, double(auth_throttled_.load())},
             {{{"reason", "busy"}}, double(auth_busy_.load())}}});
        // The jpeg count includes the parts of MJPEG streams, as the cache counts all that is not
        // PNG there.
        out.push_back(
            core::MetricFamily{"calvendra_pictures_encoded_total",
                               "Pictures encoded, by format (each shared by every client "
                               "asking for the same frame and options).",
                               core::MetricType::counter,
                               {{{{"format", "png"}}, double(pictures_.png_encodes())},
                                {{{"format", "jpeg"}}, double(pictures_.jpeg_encodes())}}});
    });
}

// GET: the controls' state. POST: one change, name and value in the query
// (no body), checked by the control's own rules: 200 and the new state, or
// 400 and the reason.
int WebServer::serve_control(MHD_Connection *connection, bool post, bool head) {
    static const char kControlHeader[] = "X-Calvendra-Control";
    if (post) {
        const char *marker =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, kControlHeader);
        // A browser lets a script from another origin send a custom header only after a CORS
        // preflight, and a plain HTML form cannot send one at all. Demanding it keeps other sites'
        // pages from changing a control through a visitor's browser.
        if (marker == nullptr || std::strcmp(marker, "1") != 0) {
            return queue_error_message(
                connection, MHD_HTTP_FORBIDDEN,
                std::string("a change needs the header ") + kControlHeader + ": 1\n");
        }
        std::optional<std::string> name;
        std::optional<std::string> value;
        bool well_formed = true;
        for (const QueryParameter &p : query_of(connection)) {
            std::optional<std::string> *slot = p.name == "name"    ? &name
                                               : p.name == "value" ? &value
                                                                   : nullptr;
            // Refuses an unknown name, a second value for a slot already filled, and an argument
            // without an equals sign.
            if (slot == nullptr || *slot || !p.value) {
                well_formed = false;
                break;
            }
            *slot = percent_decode(*p.value);
            well_formed = slot->has_value();
        }
        // well_formed reflects the last argument decoded, so the slots are tested as well: an
        // undecodable name followed by a good value leaves it true, but name is empty and the
        // change is refused.
        if (!well_formed || !name || !value) {
            return queue_error_message(connection, MHD_HTTP_BAD_REQUEST,
                                       "a change is ?name=NAME&value=VALUE, each once\n");
        }
        const ControlAnswer answer = control_set_(*name, *value);
        if (!answer.ok) {
            return queue_error_message(connection, MHD_HTTP_BAD_REQUEST, answer.error + "\n");
        }
    } else {
        int refused = MHD_NO;
        if (refuse_any_option(connection, refused)) {
            return refused;
        }
    }
    // Read after the change, so the answer to a POST shows the state that resulted from it.
    const std::string json = controls_json_();
    // The text is a local string, so the response needs its own copy.
    MHD_Response *response = MHD_create_response_from_buffer(
        head ? 0 : json.size(), const_cast<char *>(json.data()), MHD_RESPMEM_MUST_COPY);
    add_common_headers(response, "application/json");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    return queue(connection, MHD_HTTP_OK, response);
}

}  // namespace calvendra::service::http
