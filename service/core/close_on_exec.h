// Libraries that open descriptors without close-on-exec (libmosquitto's
// socket and its wake-up pair) would hand them to every alarm command; the
// service marks them after such a library has opened them.
#pragma once

namespace calvendra::service::core {

// Sets FD_CLOEXEC on every open descriptor above standard error.
void mark_descriptors_close_on_exec();

}  // namespace calvendra::service::core
