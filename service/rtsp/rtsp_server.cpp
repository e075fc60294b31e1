/*
 * Runs an RTSP server on a GLib main loop in a thread of its own and feeds each running pipeline
 * from a drawing thread. build picks the encoder, mounts the paths and listens; GStreamer's
 * signals then reach Impl through a Guard. A media being configured starts a Feed, whose thread
 * takes frames, draws, stamps and pushes them until the media is unprepared or the server stops.
 * Connections are counted as they open and close, and timers on the loop close those over a limit
 * or without a session. Stopping lets the clients go first, then joins the feeders that remain.
 */
#include "rtsp/rtsp_server.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "rtsp/rtsp_auth.h"

namespace calvendra::service::rtsp {
namespace {

// Shared by the auth object's token and the factories' permissions; the two must name the same
// role.
constexpr const char kRole[] = "viewer";
// The time-out of one wait for a frame, and so about how long a feeder without frames takes to
// notice that it should stop.
constexpr auto kWaitStep = std::chrono::milliseconds(200);

// Initialises GStreamer once per process, whichever thread comes first. Later calls repeat the
// first outcome, failure included, and a success clears `error`.
bool gstreamer_ready(std::string &error) {
    static std::once_flag once;
    static std::string init_error;
    std::call_once(once, [] {
        GError *failure = nullptr;
        if (!gst_init_check(nullptr, nullptr, &failure)) {
            init_error = std::string("GStreamer did not start: ") +
                         (failure ? failure->message : "no reason given");
            g_clear_error(&failure);
        }
    });
    error = init_error;
    return init_error.empty();
}

bool has_element(const char *name) {
    GstElementFactory *factory = gst_element_factory_find(name);
    if (factory == nullptr) {
        return false;
    }
    gst_object_unref(factory);
    return true;
}

// The framerate as a fraction GStreamer takes (the sensor's rates are powers
// of two, 0.25 to 32).
void framerate_fraction(double rate, int &numerator, int &denominator) {
    // Rates below 1 are counted in quarters: 0.25 gives 1/4 and 0.5 gives 2/4, while 32 gives
    // 32/1. The numerator is kept at 1 or more, as a rate of 0 would mean a variable one to
    // GStreamer.
    denominator = rate >= 1.0 ? 1 : 4;
    numerator = std::max(1, static_cast<int>(std::lround(rate * denominator)));
}

}  // namespace

std::string choose_encoder(EncoderChoice choice, std::string &error) {
    // Comes before any has_element call, since the element registry is only there once GStreamer
    // is initialised.
    if (!gstreamer_ready(error)) {
        return {};
    }
    const bool hardware = has_element("v4l2h264enc");
    // Only `automatic` falls back to x264enc. An explicit v4l2 without the element is an error, so
    // a configured choice is not swapped silently.
    if (choice == EncoderChoice::v4l2 || (choice == EncoderChoice::automatic && hardware)) {
        if (!hardware) {
            error =
                "encoder = \"v4l2\": GStreamer has no v4l2h264enc here (gstreamer1.0-plugins-good, "
                "and a board with a hardware encoder)";
            return {};
        }
        return "v4l2h264enc";
    }
    if (!has_element("x264enc")) {
        error = "GStreamer has no x264enc (install gstreamer1.0-plugins-ugly)";
        return {};
    }
    return "x264enc";
}

// The element names are a contract with the code below: media_configured looks up "source" to feed
// it and on_play_request looks up "encoder" to ask for a key frame. The server library itself
// finds the payloader by "pay0".
std::string pipeline_description(const std::string &encoder, int bitrate_kbps, int key_interval) {
    std::string encode;
    if (encoder == "v4l2h264enc") {
        // The V4L2 control counts bits a second and x264enc's property kilobits, so only this
        // branch multiplies: 2000 kbps becomes video_bitrate=2000000 here and bitrate=2000 below.
        encode = "v4l2h264enc name=encoder extra-controls=\"controls,video_bitrate=" +
                 std::to_string(bitrate_kbps * 1000) +
                 ",h264_i_frame_period=" + std::to_string(key_interval) +
                 ",repeat_sequence_header=1\" ! video/x-h264,level=(string)4";
    } else {
        // Latency over compression: no B-frames, no look-ahead, one thread.
        encode =
            "x264enc name=encoder tune=zerolatency speed-preset=ultrafast bframes=0 threads=1 "
            "key-int-max=" +
            std::to_string(key_interval) + " bitrate=" + std::to_string(bitrate_kbps) +
            " ! video/x-h264,profile=constrained-baseline";
    }
    // The leaky queue keeps a push from blocking the feeder. config-interval=-1 sends the stream's
    // parameter sets with every key frame, so a player that joins late can start decoding at any
    // of them.
    return "( appsrc name=source is-live=true format=time max-buffers=2 "
           "leaky-type=downstream ! videoconvert ! video/x-raw,format=I420 ! " +
           encode +
           " ! h264parse config-interval=-1 ! rtph264pay name=pay0 pt=96 config-interval=-1 )";
}

// One running pipeline's feeder: frames from the source, drawn, into appsrc.
struct Feed {
    // The reference comes from the lookup in media_configured and is given back in stop_feed,
    // after the thread is joined.
    GstElement *source = nullptr;  // appsrc, referenced
    bool raw = false;
    imaging::PictureOptions picture;
    // Set by stop_feed on another thread and read by the feeder at each turn of its loop, hence
    // atomic.
    std::atomic<bool> stopping{false};
    std::thread thread;
    // False until the first frame is stamped, so that slot 0 can be used once; afterwards
    // last_slot must grow with every frame.
    bool stamped = false;  // the feeder's own from here
    std::uint64_t last_slot = 0;
};

// GStreamer's objects (clients, sessions, media) can outlive the server on
// threads of their own pool: every callback reaches the server through this,
// which is emptied before the server goes. Callbacks run one at a time.
struct Guard {
    // Recursive because a callback may set off another signal on the same thread, which would lock
    // it again.
    std::recursive_mutex mutex;
    // Read and cleared under the mutex only. Null means the server is gone and callbacks do
    // nothing.
    RtspServer::Impl *impl = nullptr;
};
using GuardRef = std::shared_ptr<Guard>;

struct RtspServer::Impl {
    RtspServerSetup setup;
    GuardRef guard = std::make_shared<Guard>();
    FrameSource &frames;
    imaging::PictureOptions picture;
    std::string encoder;
    int width = 0;
    int height = 0;

    GMainContext *context = nullptr;
    GMainLoop *loop = nullptr;
    GstRTSPServer *server = nullptr;
    GSource *listener = nullptr;
    GSource *session_cleanup = nullptr;
    std::thread loop_thread;
    int bound_port = 0;

    // Guards `feeds`, which callbacks, stop and stats reach from different threads. It is separate
    // from the guard's mutex, so stats need not wait for a callback that is joining a feeder.
    mutable std::mutex mutex;
    std::map<GstRTSPMedia *, std::unique_ptr<Feed>> feeds;
    std::atomic<int> clients{0};
    std::map<std::string, int> per_address;  // open connections by peer; the loop's thread only
    std::set<GSource *> client_timers;  // attached, each holding its client; the loop's thread only
    std::atomic<std::uint64_t> frames_drawn{0};
    std::atomic<std::uint64_t> frames_skipped{0};
    std::atomic<std::uint64_t> clients_refused{0};

    Impl(RtspServerSetup s, FrameSource &f) : setup(std::move(s)), frames(f) { guard->impl = this; }

    // Connects `callback` to `signal` of `object` with a reference to the
    // guard as its data.
    void connect(gpointer object, const char *signal, GCallback callback);

    void log(const std::string &line) const {
        if (setup.log) {
            setup.log(line);
        }
    }

    bool build(std::string &error);
    GstRTSPMediaFactory *factory(bool raw);
    void media_configured(GstRTSPMedia *media, bool raw);
    void media_unprepared(GstRTSPMedia *media);
    void feed(Feed &feed);
    void stamp(Feed &feed, GstBuffer *buffer) const;
    void stop_feed(std::unique_ptr<Feed> feed);
    void client_connected(GstRTSPClient *client);
    void client_closed(GstRTSPClient *client);
};

namespace {

// Runs `call` on the server while it is there.
template <typename Call>
void with_server(gpointer data, Call call) {
    // The lock is held for the whole call, so the destructor, which takes it to clear `impl`,
    // waits for a running callback to end.
    Guard &guard = **static_cast<GuardRef *>(data);
    std::lock_guard<std::recursive_mutex> lock(guard.mutex);
    if (guard.impl) {
        call(*guard.impl);
    }
}

// GLib calls this when the handler is disconnected or its object goes; it frees the copy of the
// reference that connect made for that handler.
void release_guard(gpointer data, GClosure *) {
    delete static_cast<GuardRef *>(data);
}

void on_media_configure(GstRTSPMediaFactory *factory, GstRTSPMedia *media, gpointer data) {
    // The signal brings only the factory, so the raw or cleaned choice is read from the mark that
    // Impl::factory left on it.
    const bool raw = g_object_get_data(G_OBJECT(factory), "calvendra-raw") != nullptr;
    with_server(data, [&](RtspServer::Impl &impl) { impl.media_configured(media, raw); });
}

void on_media_unprepared(GstRTSPMedia *media, gpointer data) {
    with_server(data, [&](RtspServer::Impl &impl) { impl.media_unprepared(media); });
}

void on_client_connected(GstRTSPServer *, GstRTSPClient *client, gpointer data) {
    with_server(data, [&](RtspServer::Impl &impl) { impl.client_connected(client); });
}

void on_client_closed(GstRTSPClient *client, gpointer data) {
    with_server(data, [&](RtspServer::Impl &impl) { impl.client_closed(client); });
}

// A client joining a running shared stream would otherwise wait for the next
// key frame: ask the encoder for one now.
void on_play_request(GstRTSPClient *, GstRTSPContext *context, gpointer) {
    // No server state is touched here, so this handler is connected without the guard and works
    // from the request's context alone.
    if (context == nullptr || context->media == nullptr) {
        return;
    }
    GstElement *bin = gst_rtsp_media_get_element(context->media);
    if (bin == nullptr) {
        return;
    }
    if (GstElement *encoder = gst_bin_get_by_name(GST_BIN(bin), "encoder")) {
        if (GstPad *pad = gst_element_get_static_pad(encoder, "src")) {
            // The event travels upstream, so it is sent to the encoder's source pad, where it
            // enters the encoder from behind. No time given means as soon as possible, and TRUE
            // asks for the stream headers too.
            gst_pad_send_event(
                pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
            gst_object_unref(pad);
        }
        gst_object_unref(encoder);
    }
    gst_object_unref(bin);
}

constexpr const char kAddressKey[] = "calvendra-address";

gboolean close_client(gpointer client) {
    gst_rtsp_client_close(GST_RTSP_CLIENT(client));
    return G_SOURCE_REMOVE;
}

GstRTSPFilterResult count_session(GstRTSPClient *, GstRTSPSession *, gpointer count) {
    ++*static_cast<int *>(count);
    // KEEP leaves the session in place: the filter serves only to count.
    return GST_RTSP_FILTER_KEEP;
}

// A connection that set no stream up in time only holds a place.
gboolean close_if_idle(gpointer client) {
    // Setting up a stream is what gives a client a session, so a count of 0 after the delay marks
    // a connection that never got that far. One with a session is left alone, and the timer does
    // not come back.
    int sessions = 0;
    gst_rtsp_client_session_filter(GST_RTSP_CLIENT(client), count_session, &sessions);
    if (sessions == 0) {
        gst_rtsp_client_close(GST_RTSP_CLIENT(client));
    }
    return G_SOURCE_REMOVE;
}

// A call on a client on a later turn of the loop, holding the client; the
// server keeps the timer's source until it has run or is dropped.
struct ClientTimer {
    // Points at the server's set, so the Impl must outlive the source; quit_loop destroys the
    // remaining timers for that reason.
    std::set<GSource *> *timers;
    GSource *source;
    GSourceFunc function;
    GstRTSPClient *client;
};

gboolean run_client_timer(gpointer data) {
    auto *timer = static_cast<ClientTimer *>(data);
    return timer->function(timer->client);
}

// Runs when the source is destroyed, whether its function has run or quit_loop cut it short. It is
// the one place that takes the source out of the set and gives up the hold on the client.
void drop_client_timer(gpointer data) {
    auto *timer = static_cast<ClientTimer *>(data);
    timer->timers->erase(timer->source);
    g_object_unref(timer->client);
    delete timer;
}

// Runs `function` on the client on a later turn of the loop (never from
// within the signal that told of it), after `delay_ms`.
void later(GMainContext *context, std::set<GSource *> &timers, guint delay_ms, GSourceFunc function,
           GstRTSPClient *client) {
    GSource *source = delay_ms > 0 ? g_timeout_source_new(delay_ms) : g_idle_source_new();
    auto *timer = new ClientTimer{&timers, source, function, GST_RTSP_CLIENT(g_object_ref(client))};
    // The set holds plain pointers. After the unref below only the context keeps the source alive,
    // and drop_client_timer erases the entry as the source is destroyed, so no entry outlasts its
    // source.
    timers.insert(source);
    g_source_set_callback(source, run_client_timer, timer, drop_client_timer);
    g_source_attach(source, context);
    g_source_unref(source);
}

std::string peer_address(GstRTSPClient *client) {
    GstRTSPConnection *connection = gst_rtsp_client_get_connection(client);
    const gchar *ip = connection ? gst_rtsp_connection_get_ip(connection) : nullptr;
    return ip ? ip : "";
}

GstRTSPFilterResult remove_client(GstRTSPServer *, GstRTSPClient *, gpointer) {
    return GST_RTSP_FILTER_REMOVE;
}

gboolean end_loop(gpointer data) {
    g_main_loop_quit(static_cast<RtspServer::Impl *>(data)->loop);
    return G_SOURCE_REMOVE;
}

// The clients let go on the loop's own thread, as when they leave one by one:
// the last hold on a client takes its media down, and done from another thread
// after the loop, that races the media's own thread. The loop then ends on a
// later turn, once what the clients' going set off has run.
gboolean quit_loop(gpointer data) {
    auto *impl = static_cast<RtspServer::Impl *>(data);
    gst_rtsp_server_client_filter(impl->server, remove_client, nullptr);
    // Copied first because destroying a source runs drop_client_timer, which erases from
    // client_timers and would invalidate an iterator over it.
    const std::vector<GSource *> timers(impl->client_timers.begin(), impl->client_timers.end());
    for (GSource *timer : timers) {
        g_source_destroy(timer);
    }
    GSource *end = g_idle_source_new();
    // At low priority the loop ends only when no source of a higher priority is ready to run.
    g_source_set_priority(end, G_PRIORITY_LOW);
    g_source_set_callback(end, end_loop, impl, nullptr);
    g_source_attach(end, impl->context);
    g_source_unref(end);
    return G_SOURCE_REMOVE;
}

}  // namespace

void RtspServer::Impl::connect(gpointer object, const char *signal, GCallback callback) {
    // Each handler gets a GuardRef of its own on the heap, so the Guard lives as long as the last
    // object that may still signal.
    g_signal_connect_data(object, signal, callback, new GuardRef(guard), release_guard,
                          GConnectFlags(0));
}

void RtspServer::Impl::client_connected(GstRTSPClient *client) {
    const std::string address = peer_address(client);
    // client_closed must count down the same entry that is counted up here, so the address is kept
    // on the client instead of being asked for again.
    g_object_set_data_full(G_OBJECT(client), kAddressKey, g_strdup(address.c_str()), g_free);
    // Connected before the limits are checked: a refused client is counted too, and its "closed"
    // signal has to give the place back.
    connect(client, "closed", G_CALLBACK(on_client_closed));
    ++clients;
    const int from_address = ++per_address[address];
    // The counts include this client. With max_clients at 8 the ninth makes 9, is refused, and
    // brings the count back to 8 when it closes. Clients without a known address share the entry
    // "".
    if (clients > setup.max_clients || from_address > setup.per_address_limit) {
        clients_refused++;
        later(context, client_timers, 0, close_client, client);
        return;
    }
    g_signal_connect(client, "play-request", G_CALLBACK(on_play_request), nullptr);
    later(context, client_timers, static_cast<guint>(setup.setup_timeout.count()), close_if_idle,
          client);
}

void RtspServer::Impl::client_closed(GstRTSPClient *client) {
    --clients;
    const auto *address =
        static_cast<const char *>(g_object_get_data(G_OBJECT(client), kAddressKey));
    const auto found = per_address.find(address ? address : "");
    // An entry is erased when its last connection closes, so the map holds only addresses with
    // open connections.
    if (found != per_address.end() && --found->second <= 0) {
        per_address.erase(found);
    }
}

GstRTSPMediaFactory *RtspServer::Impl::factory(bool raw) {
    GstRTSPMediaFactory *made = gst_rtsp_media_factory_new();
    // About one key frame a second: 32 frames a second give 32. At 0.25 the rounding gives 0,
    // which is raised to 1, so every frame is a key frame.
    const int key_interval = std::max(1, static_cast<int>(std::lround(setup.frames_per_second)));
    gst_rtsp_media_factory_set_launch(
        made, pipeline_description(encoder, setup.settings.bitrate_kbps, key_interval).c_str());
    // Shared: every client of a path watches the same media, so one encoder and one feeder serve
    // them all.
    gst_rtsp_media_factory_set_shared(made, TRUE);
    if (setup.access) {
        // With an auth object in place a factory admits only roles it has been told of. Access
        // lets a client see the path, construct lets it have the media built.
        gst_rtsp_media_factory_add_role(made, kRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                        G_TYPE_BOOLEAN, TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
                                        G_TYPE_BOOLEAN, TRUE, nullptr);
    }
    if (raw) {
        g_object_set_data(G_OBJECT(made), "calvendra-raw", GINT_TO_POINTER(1));
    }
    connect(made, "media-configure", G_CALLBACK(on_media_configure));
    return made;
}

bool RtspServer::Impl::build(std::string &error) {
    encoder = choose_encoder(setup.settings.encoder, error);
    if (encoder.empty()) {
        return false;
    }
    picture = picture_options(setup.settings);
    // Turns a blank grid just to learn the columns and rows after the quarter turns. Times the
    // scale they give the picture size announced in the caps, which must match what render draws
    // for the feeder.
    const imaging::Grid grid =
        imaging::turned_grid(std::vector<float>(grid::kPixels).data(), picture.quarter_turns);
    width = grid.columns * picture.scale;
    height = grid.rows * picture.scale;

    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);
    server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, setup.address.c_str());
    gst_rtsp_server_set_service(server, std::to_string(setup.settings.port).c_str());
    if (setup.access) {
        GstRTSPAuth *auth = make_access_auth(setup.access, kRole);
        gst_rtsp_server_set_auth(server, auth);
        // The server took its own reference, so the one from make_access_auth is released here.
        g_object_unref(auth);
    }
    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(server);
    // The mount points take over the factory, so it is not released here, unlike `mounts` itself.
    gst_rtsp_mount_points_add_factory(mounts, setup.settings.path.c_str(), factory(false));
    if (!setup.settings.raw_path.empty()) {
        gst_rtsp_mount_points_add_factory(mounts, setup.settings.raw_path.c_str(), factory(true));
    }
    g_object_unref(mounts);
    connect(server, "client-connected", G_CALLBACK(on_client_connected));

    GError *failure = nullptr;
    // Binds the port, so an address in use shows up here and not once the loop runs. On failure
    // the context, loop and server stay for the destructor to release.
    listener = gst_rtsp_server_create_source(server, nullptr, &failure);
    if (listener == nullptr) {
        error = "RTSP cannot listen on " + setup.address + " port " +
                std::to_string(setup.settings.port) + ": " +
                (failure ? failure->message : "no reason given");
        g_clear_error(&failure);
        return false;
    }
    g_source_attach(listener, context);
    bound_port = gst_rtsp_server_get_bound_port(server);
    // Sessions of clients that vanished without a word end at their time-out.
    GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(server);
    // The watch becomes ready when a session is due to expire; cleanup then removes the expired
    // ones, and G_SOURCE_CONTINUE keeps the watch for the next.
    session_cleanup = gst_rtsp_session_pool_create_watch(pool);
    GstRTSPSessionPoolFunc cleanup = [](GstRTSPSessionPool *p, gpointer) -> gboolean {
        gst_rtsp_session_pool_cleanup(p);
        return G_SOURCE_CONTINUE;
    };
    // The pool's source calls a pool function through GLib's generic type.
    g_source_set_callback(session_cleanup,
                          reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(cleanup)),
                          nullptr, nullptr);
    g_source_attach(session_cleanup, context);
    g_object_unref(pool);
    return true;
}

void RtspServer::Impl::media_configured(GstRTSPMedia *media, bool raw) {
    GstElement *bin = gst_rtsp_media_get_element(media);
    GstElement *source = gst_bin_get_by_name_recurse_up(GST_BIN(bin), "source");
    gst_object_unref(bin);
    if (source == nullptr) {
        return;
    }
    int numerator = 0;
    int denominator = 1;
    framerate_fraction(setup.frames_per_second, numerator, denominator);
    // The caps describe the bytes the feeder pushes: packed RGB at the drawn size. appsrc cannot
    // work them out from the buffers.
    GstCaps *caps = gst_caps_new_simple(
        "video/x-raw", "format", G_TYPE_STRING, "RGB", "width", G_TYPE_INT, width, "height",
        G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, numerator, denominator, nullptr);
    gst_app_src_set_caps(GST_APP_SRC(source), caps);
    gst_caps_unref(caps);

    auto feed = std::make_unique<Feed>();
    feed->source = source;
    feed->raw = raw;
    feed->picture = picture;
    // The reference stays good when the unique_ptr moves into the map and later out to stop_feed,
    // as the Feed itself does not move. The thread may use it until stop_feed has joined it.
    Feed &running = *feed;
    {
        std::lock_guard<std::mutex> lock(mutex);
        feeds[media] = std::move(feed);
    }
    connect(media, "unprepared", G_CALLBACK(on_media_unprepared));
    running.thread = std::thread([this, &running] { this->feed(running); });
    log(std::string("RTSP: streaming ") + (raw ? setup.settings.raw_path : setup.settings.path) +
        " (" + std::to_string(width) + "x" + std::to_string(height) + ", " + encoder + ")");
}

void RtspServer::Impl::media_unprepared(GstRTSPMedia *media) {
    std::unique_ptr<Feed> feed;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = feeds.find(media);
        // No entry means that no source was found for this media or that stop already took its
        // feed. Taking the entry out under the lock leaves each feed to one caller of stop_feed.
        if (found == feeds.end()) {
            return;
        }
        feed = std::move(found->second);
        feeds.erase(found);
    }
    // Joined without `mutex` held, since the feeder may need a wait step and a drawing to finish
    // and stats would block for as long.
    stop_feed(std::move(feed));
    log("RTSP: the last client left; the encoder stopped");
}

// The order matters: tell the thread, wait for it, and only then drop the appsrc reference it was
// using.
void RtspServer::Impl::stop_feed(std::unique_ptr<Feed> feed) {
    feed->stopping = true;
    if (feed->thread.joinable()) {
        feed->thread.join();
    }
    gst_object_unref(feed->source);
}

// The running time now, on the frame grid: players read the rate from the
// time stamps, and a late frame takes the next free slot. Never ahead of the
// running time by more than a frame, so nothing downstream waits. Before the
// pipeline plays, its base time is not set yet (the clock's time less it would
// put the frame hours ahead, and the stream would wait that long): such frames
// count from zero.
void RtspServer::Impl::stamp(Feed &feed, GstBuffer *buffer) const {
    // The length of one slot in nanoseconds: 31250000 at 32 frames a second.
    const auto duration = static_cast<GstClockTime>(GST_SECOND / setup.frames_per_second);
    GST_OBJECT_LOCK(feed.source);
    const bool playing = GST_STATE(feed.source) == GST_STATE_PLAYING;
    GST_OBJECT_UNLOCK(feed.source);
    GstClockTime running = 0;
    if (GstClock *clock = playing ? gst_element_get_clock(feed.source) : nullptr) {
        const GstClockTime now = gst_clock_get_time(clock);
        const GstClockTime base = gst_element_get_base_time(feed.source);
        running = now > base ? now - base : 0;
        gst_object_unref(clock);
    }
    // Rounds down to the slot that has begun: 100 ms at 32 frames a second is slot 3, stamped
    // 93.75 ms. If slot 3 was already used the frame takes slot 4, at 125 ms, so time stamps never
    // repeat or go back.
    std::uint64_t slot = running / duration;
    if (feed.stamped && slot <= feed.last_slot) {
        slot = feed.last_slot + 1;
    }
    feed.stamped = true;
    feed.last_slot = slot;
    GST_BUFFER_PTS(buffer) = slot * duration;
    GST_BUFFER_DURATION(buffer) = duration;
}

void RtspServer::Impl::feed(Feed &feed) {
    std::uint64_t last = 0;
    SourceFrame frame;
    while (!feed.stopping) {
        // Newest wins: when drawing fell behind, skip to the latest frame.
        const std::uint64_t latest = frames.latest_seq();
        // Asking for the one after latest - 1 yields the newest. With last 10 and latest 15 it
        // asks after 14 and gets 15; with latest 11 nothing was missed and it asks after 10.
        const std::uint64_t after = latest > last + 1 ? latest - 1 : last;
        // A time-out is no error: going round again rereads `stopping`.
        if (!frames.next(after, feed.raw, kWaitStep, frame)) {
            continue;
        }
        // Two sub-pages make a full frame, so a gap counts by halves: last 10 and seq 15 missed 11
        // to 14, which is 2 frames. A gap of a single sub-page is not counted, nor is anything
        // before the feeder's first frame.
        if (last != 0 && frame.seq > last + 2) {
            frames_skipped += (frame.seq - last - 1) / 2;
        }
        // Set for both sub-pages, before the first is passed over, or the next turn would ask for
        // the same frame again.
        last = frame.seq;
        if (frame.subpage != 1) {
            continue;  // a full frame is complete after the second sub-page
        }
        const imaging::Picture drawn = imaging::render(frame.temperatures.data(), feed.picture);
        GstBuffer *buffer = gst_buffer_new_memdup(drawn.rgb.data(), drawn.rgb.size());
        stamp(feed, buffer);
        // The push takes the buffer over even when it fails, so it is not released here. After a
        // break the Feed stays in the map, and stop_feed still joins the ended thread.
        if (gst_app_src_push_buffer(GST_APP_SRC(feed.source), buffer) != GST_FLOW_OK) {
            break;  // flushing or shutting down: the media goes away
        }
        frames_drawn++;
    }
}

RtspServer::RtspServer(RtspServerSetup setup, FrameSource &source)
    : impl_(std::make_unique<Impl>(std::move(setup), source)) {}

RtspServer::~RtspServer() {
    stop();
    {
        std::lock_guard<std::recursive_mutex> lock(impl_->guard->mutex);
        // Cleared after stop, so callbacks set off by stopping still find the server. Those that
        // come later, including from the release of the server below, find null and return.
        impl_->guard->impl = nullptr;
    }
    if (impl_->server) {
        g_object_unref(impl_->server);
    }
    if (impl_->loop) {
        g_main_loop_unref(impl_->loop);
    }
    if (impl_->context) {
        g_main_context_unref(impl_->context);
    }
}

bool RtspServer::start(std::string &error) {
    if (!impl_->build(error)) {
        return false;
    }
    // build has attached the listener to the context already, so connections are accepted as soon
    // as the loop runs.
    impl_->loop_thread = std::thread([impl = impl_.get()] {
        // Makes this context the thread's default, so GLib code run on the loop attaches its
        // sources here and not to the global context.
        g_main_context_push_thread_default(impl->context);
        g_main_loop_run(impl->loop);
        g_main_context_pop_thread_default(impl->context);
    });
    return true;
}

void RtspServer::stop() {
    Impl &impl = *impl_;
    // Not joinable when start failed, was never called or stop has already run, in which case
    // there is no loop to end.
    if (impl.loop_thread.joinable()) {
        g_main_context_invoke(impl.context, quit_loop, &impl);
        impl.loop_thread.join();
    }
    std::map<GstRTSPMedia *, std::unique_ptr<Feed>> feeds;
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        // Takes over the feeds whose media did not report "unprepared" while the loop ended. A
        // late report then finds no entry and leaves the feed alone.
        feeds.swap(impl.feeds);
    }
    for (auto &entry : feeds) {
        impl.stop_feed(std::move(entry.second));
    }
    if (impl.listener) {
        g_source_destroy(impl.listener);
        g_source_unref(impl.listener);
        // Nulled so that a second stop does not release the source again.
        impl.listener = nullptr;
    }
    if (impl.session_cleanup) {
        g_source_destroy(impl.session_cleanup);
        g_source_unref(impl.session_cleanup);
        impl.session_cleanup = nullptr;
    }
}

int RtspServer::port() const {
    return impl_->bound_port;
}

const std::string &RtspServer::encoder() const {
    return impl_->encoder;
}

RtspStats RtspServer::stats() const {
    RtspStats stats;
    stats.clients = std::max(0, impl_->clients.load());
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        stats.streams = static_cast<int>(impl_->feeds.size());
    }
    stats.frames_drawn = impl_->frames_drawn;
    stats.frames_skipped = impl_->frames_skipped;
    stats.clients_refused = impl_->clients_refused;
    return stats;
}

}  // namespace calvendra::service::rtsp
