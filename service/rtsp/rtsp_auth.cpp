/*
 * Lets the service's own check decide whether an RTSP request may watch, through a subclass of
 * GstRTSPAuth that overrides its authenticate step. make_access_auth hangs an AccessState (the
 * check and one role token) on the new object, and access_authenticate finds it there again. A
 * request that passes marks its client; later requests on that connection skip the check but still
 * get the token.
 */
#include "rtsp/rtsp_auth.h"

#include <sys/socket.h>

#include <memory>

namespace calvendra::service::rtsp {
namespace {

// GObject needs the parent struct first. The check and the token live in the attached AccessState,
// not in fields here.
struct AccessAuth {
    GstRTSPAuth parent;
};
struct AccessAuthClass {
    GstRTSPAuthClass parent_class;
};

struct AccessState {
    AccessCheck access;
    GstRTSPToken *token = nullptr;
    ~AccessState() {
        if (token) {
            gst_rtsp_token_unref(token);
        }
    }
};

constexpr const char kStateKey[] = "calvendra-access";
constexpr const char kPassedKey[] = "calvendra-access-passed";

G_DEFINE_TYPE(AccessAuth, access_auth, GST_TYPE_RTSP_AUTH)

// The client's address as the socket API has it; false when unknown.
bool peer_address(GstRTSPClient *client, sockaddr_storage &peer) {
    GstRTSPConnection *connection = gst_rtsp_client_get_connection(client);
    GSocket *socket = connection ? gst_rtsp_connection_get_read_socket(connection) : nullptr;
    GSocketAddress *remote = socket ? g_socket_get_remote_address(socket, nullptr) : nullptr;
    if (remote == nullptr) {
        return false;
    }
    const bool known = g_socket_address_to_native(remote, &peer, sizeof peer, nullptr);
    // g_socket_get_remote_address returned a reference of its own, released whether or not the
    // conversion worked.
    g_object_unref(remote);
    return known;
}

gboolean access_authenticate(GstRTSPAuth *auth, GstRTSPContext *context) {
    auto *state = static_cast<AccessState *>(g_object_get_data(G_OBJECT(auth), kStateKey));
    if (state == nullptr || context->client == nullptr) {
        return FALSE;
    }
    bool allowed = g_object_get_data(G_OBJECT(context->client), kPassedKey) != nullptr;
    if (!allowed) {
        gchar *authorization = nullptr;
        if (context->request) {
            gst_rtsp_message_get_header(context->request, GST_RTSP_HDR_AUTHORIZATION,
                                        &authorization, 0);
        }
        const char *query = context->uri ? context->uri->query : nullptr;
        sockaddr_storage peer{};
        allowed = state->access(authorization, query,
                                peer_address(context->client, peer)
                                    ? reinterpret_cast<const sockaddr *>(&peer)
                                    : nullptr);
    }
    if (!allowed) {
        return FALSE;
    }
    // The mark sits on the client, not on the auth object, so a new connection is checked afresh.
    g_object_set_data(G_OBJECT(context->client), kPassedKey, GINT_TO_POINTER(1));
    context->token = state->token;  // borrowed: the auth object keeps it
    return TRUE;
}

void access_auth_class_init(AccessAuthClass *klass) {
    GST_RTSP_AUTH_CLASS(klass)->authenticate = access_authenticate;
}

void access_auth_init(AccessAuth *) {}

}  // namespace

GstRTSPAuth *make_access_auth(AccessCheck access, const char *role) {
    auto *auth = static_cast<GstRTSPAuth *>(g_object_new(access_auth_get_type(), nullptr));
    auto *state = new AccessState;
    state->access = std::move(access);
    // The role must be the one the media factories grant access to, or an allowed request still
    // gets no stream.
    state->token =
        gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, role, nullptr);
    // The state, and with it the token, goes when the auth object is finalized.
    g_object_set_data_full(G_OBJECT(auth), kStateKey, state,
                           [](gpointer data) { delete static_cast<AccessState *>(data); });
    // Basic is the method a refused client is challenged with.
    gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_BASIC);
    gst_rtsp_auth_set_realm(auth, "calvendra");
    return auth;
}

}  // namespace calvendra::service::rtsp
