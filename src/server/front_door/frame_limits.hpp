#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velmarin::server {

// What the clients of one listener may do with HTTP/2 streams before a connection is cut off.
// gRPC starts a call for every stream a client opens, however it ends, and keeps a thread for it
// until its answer is sent. The numbers are sized from a practice of 50 workstations: a dictation
// is one stream, a workstation holds a dozen streams at most and the busiest adds a few short
// calls, the services give one workstation 32 calls at most, and the calls' threads are capped at
// 512.
struct FrameLimits {
    // A header block (HEADERS or PUSH_PROMISE and its CONTINUATIONs), as sent: far above the
    // metadata the server takes (8 KiB once decoded), which compression only makes smaller.
    std::size_t header_block_bytes = 64 * 1024;
    // Frames in one header block: a client splits one only at the frame size, 16 KiB.
    int header_block_frames = 16;

    // Streams the server has not finished (its END_STREAM or either side's RST_STREAM). One
    // connection: a workstation's channel carries all its calls, which the services cap at 32;
    // gRPC itself would take 100.
    int streams_per_connection = 32;
    // One client, an IPv4 address or an IPv6 /64: twice a workstation's cap, for a client that
    // reconnects while its old connection drains, or two programs on one machine.
    int streams_per_client = 64;
    // The listener: 50 workstations with a dozen streams and a few short calls each hold about
    // 800; the calls' threads (512 at most) stop far earlier what a flood could make of more.
    int streams_per_listener = 1024;

    // Streams one client may open at once, and how many more each second gives back: a
    // workstation opens a few dozen when it starts and a handful a second when busy.
    int open_burst = 200;
    int opens_per_second = 20;
    // Past that, a connection's new stream waits for the client's next token, in turn with the
    // client's other connections that wait (those served for a while and asking little first),
    // and the connection is read no further meanwhile: a workstation that shares its address
    // with a flood (every local program of a sidecar's machine is 127.0.0.1) waits a moment,
    // while the flood is held to the client's rate. A connection that waits this long, behind
    // more than a hundred of its client's, is closed: a doctor must not wait longer for a call
    // to start.
    std::chrono::seconds hold_limit{5};
    // And the streams all clients of the listener open at once, and each second more: 50
    // workstations starting together open about 1,500, and about 250 a second when all are busy.
    // Past it, streams wait for the listener's tokens too, given to the waiting clients in turn
    // (those with a connection served for a while and asking little first), so that a flood
    // from many addresses, each within its own allowance, starts no more calls than this.
    int listener_open_burst = 2000;
    int listener_opens_per_second = 500;

    // Resets of either side, the client's RST_STREAM or the server's: a workstation cancels a
    // call now and then, never hundreds a second. For one client, and for the whole listener,
    // whose allowance the clients share so that many addresses cannot each take their own.
    int reset_burst = 100;
    int resets_per_second = 10;
    int listener_reset_burst = 1000;
    int listener_resets_per_second = 100;

    // A connection served this long, that has lately opened and reset no more than `light_use`
    // streams, is let through its client's or the listener's spent allowance of resets, and goes
    // first among the connections waiting to open a stream: a workstation's channel lasts for
    // hours and makes a call now and then, while a flood that reconnects has neither the age nor
    // the light use.
    // Light is measured at `light_per_second`, well below a client's rates, so that a flood
    // spread over several connections of one client, each with its share of the client's rate,
    // is not light.
    std::chrono::seconds settled_after{10};
    int light_use = 8;
    int light_per_second = 1;

    // The least initial window a client may grant a stream: below 1 KiB even a short answer
    // cannot be sent in one go; gRPC clients grant 64 KiB or more.
    std::int64_t least_initial_window = 1024;
    // Answers held back by a window below the least initial window, at once: for one client, and
    // for the whole listener. Each keeps its call's thread and its bytes inside the transport (a
    // reflection answer is a few hundred KiB) until it is sent; a workstation reads its answers
    // at once, so only a moment's worth are ever held back, a few on one connection while its
    // window is granted again. Past either, the connection holding back the most answers of the
    // client holding back the most is closed.
    int blocked_answers_per_client = 16;
    int blocked_answers_per_listener = 128;
    // How long an answer may wait on a window that keeps it from being sent (one below the least
    // initial window, 1 KiB). A client reading its answers grants window in milliseconds; ten
    // seconds is far beyond a slow network, and still short beside the thread the answer holds.
    std::chrono::seconds stall_limit{10};
};

}  // namespace velmarin::server
