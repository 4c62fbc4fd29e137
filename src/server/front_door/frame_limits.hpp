#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "server/front_door/silent_peer.hpp"
#include "services/transport.hpp"

namespace velmarin::server {

// What the clients of one listener may do with HTTP/2 streams. gRPC starts a call for every stream
// a client opens, however it ends, and keeps a thread for it until its answer is sent. The numbers
// are sized from a practice of 50 workstations: a dictation is one stream, a workstation holds a
// dozen streams at most and the busiest adds a few short calls, the services give one workstation
// 32 calls at most, and the calls' threads are capped at 512.
struct FrameLimits {
    // A header block (HEADERS or PUSH_PROMISE and its CONTINUATIONs), as sent: far above the
    // metadata the server takes (8 KiB once decoded), which compression only makes smaller.
    std::size_t header_block_bytes = 64 * 1024;
    // Frames in one header block: a client splits one only at the frame size, 16 KiB.
    int header_block_frames = 16;
    // A header block is whole this long after its first frame: a client sends one at once, and
    // the gate keeps what it has of it meanwhile.
    std::chrono::seconds header_block_time{5};
    // The header bytes the gate decodes for one payer, at once and each second more: the
    // workstation whose accepted token a connection carried, else the connection's address.
    // A workstation's calls back to back on 16 channels, 10,000 a second, send about 3 MiB a
    // second of them: gRPC's encoder sends the token whole with every call. Past them the payer's
    // connections are read no further until it has paid them back, so one payer's headers cannot
    // take the gate's one thread from the others (a token holder sending blocks as fast as it can
    // sent 200 MB a second).
    int header_byte_burst = 16 << 20;
    int header_bytes_per_second = 8 << 20;
    // And for the payer's /64 and the whole listener, so that many addresses cannot each take
    // their own: a practice's workstations together, all calling back to back at once.
    int net64_header_byte_burst = 32 << 20;
    int net64_header_bytes_per_second = 16 << 20;
    int listener_header_byte_burst = 64 << 20;
    int listener_header_bytes_per_second = 32 << 20;
    // A payer in debt pauses the connection of it that sent the most into the debt, and any that
    // sent more than half as much, and goes on reading the others: a workstation's channel sends
    // a few hundred KiB a second at its busiest. Only a debt past twice the payer's burst pauses
    // all its connections.

    // What a client's frames that open nothing and carry no request's message cost the gate's
    // thread (SETTINGS, PING, WINDOW_UPDATE, PRIORITY, GOAWAY, frames of unknown types, DATA
    // on a stream whose request has ended and empty DATA that ends nothing): one unit for each
    // frame, each setting, each acknowledgement it makes the server owe and each KiB of its
    // payload begun. DATA the client sent before it heard that its stream ended (a call refused
    // at its first message, during a large upload) costs nothing within the stream's window. A
    // stock gRPC client (grpcio and C++ share one core) sends two window updates for each call and
    // each frame of an answer it reads, a ping now and then that sizes its windows, and a few
    // frames when it connects: calling back to back on one channel, 2 units a call, 4,300 a second
    // at 2,100 calls a second. For one connection, at once and each second more, and more for each
    // stream it opens and each frame of data the server sends it; past them it is closed, as a
    // flood.
    int control_burst = 1000;
    int control_per_second = 500;
    int control_per_stream = 8;
    int control_per_answer_frame = 4;
    // For its payer (the workstation whose accepted token it carried, else its address), its
    // /64 and the listener; past either, the connection of that payer that sent the most into
    // its debt (since it last had half its allowance left, less what it earned meanwhile) is
    // closed, however thinly its frames were spread over time and connections.
    int payer_control_burst = 4000;
    int payer_controls_per_second = 2000;
    // What a connection may have sent into its payer's debt and still not be the one closed for
    // it: a stock client's first frames (its SETTINGS and their ACK, a window update, a ping)
    // cost about 12. A workstation's new channel signing in at an address whose allowance a
    // stranger spent, by connections still there or already gone, is not closed for it, while
    // each of the stranger's connections that go on spending passes this within seconds.
    int control_connecting = 32;
    int net64_control_burst = 16000;
    int net64_controls_per_second = 8000;
    int listener_control_burst = 100'000;
    int listener_controls_per_second = 50'000;

    // Streams the server has not finished (its END_STREAM or either side's RST_STREAM), on one
    // connection: a workstation's channel carries all its calls, which the services cap at 32.
    // The gate announces it as SETTINGS_MAX_CONCURRENT_STREAMS, so a client queues its 33rd call;
    // a stream beyond it is refused (REFUSED_STREAM), which clients retry by themselves. The
    // transport's own limit sits above it, so a stream the gate refused never costs the
    // connection.
    int streams_per_connection = services::kStreamsPerConnection;

    // Tokens not cached yet that the listener checks at once, and each second more: a workstation's
    // first call with a new token is not held behind strangers' calls, and made-up tokens cost
    // no more than these checks (about 0.1 ms each); past them a token is checked once its
    // stream has an opening without a token.
    int token_check_burst = 100;
    int token_checks_per_second = 20;
    // The checks are charged to the address that sends the tokens, and to its /64: a flood of
    // made-up tokens from one client spends its own allowance, a practice's workstations renew
    // their tokens once each every quarter of an hour.
    int address_token_check_burst = 10;
    int address_token_checks_per_second = 1;
    int net64_token_check_burst = 40;
    int net64_token_checks_per_second = 4;
    // And the listener's are shared, failing checks last and then least lately served first: once
    // half of them are spent, an address or /64 whose checks keep failing (two refused in a row,
    // the last within `longest_token_check_turn`) has its tokens checked only once their streams
    // have an opening, so a flood of made-up tokens, once refused, leaves the rest to a
    // workstation's real one, even from an address new to the listener. Once three quarters are
    // spent, a check goes only to an address that has had none for `token_check_turn`, and the
    // fewer are left the longer that must be (in proportion to the half, up to
    // `longest_token_check_turn` for the last one): made-up tokens from many addresses not yet
    // refused are held where their addresses' turn comes at the listener's rate, so the first
    // call of a workstation with its new token (one every quarter of an hour) still finds its
    // check: to spend the last one, a flood needs the listener's rate times five minutes of
    // addresses, 6,000.
    std::chrono::seconds token_check_turn{10};
    std::chrono::seconds longest_token_check_turn{300};

    // A stream whose request carries a valid bearer token counts against its workstation alone,
    // whatever address it comes from: twice a workstation's cap, for a workstation that
    // reconnects while its old connection drains.
    int streams_per_workstation = 64;
    // New streams of one workstation, at once and each second more; 0: not held to a rate, as on
    // the main listener, where its calls at once are bounded and the services cap them again.
    // Past them its connection's new stream waits for the next (read no further meanwhile), up
    // to `hold_limit`, and is refused after it; so a call refused at once by the services and
    // sent again at once starts no more calls, nor takes more threads, than this rate.
    int workstation_open_burst = 0;
    int workstation_opens_per_second = 0;

    // Streams without a valid token (a workstation's Authenticate, an enrolment, a health check,
    // and anything a stranger sends) count against their full address, against its IPv6 /64 (one
    // host may take any address of its /64 at will) and against the listener. Past any of them a
    // new stream is refused, and its connection stays.
    // One address: twice a workstation's cap.
    int streams_per_address = 64;
    // One /64: a practice whose workstations share one /64 has each of them authenticate now and
    // then, a handful of streams at once.
    int streams_per_net64 = 256;
    // The listener: the calls' threads (512 at most) stop far earlier what a flood could make of
    // more.
    int streams_per_listener = 1024;

    // The bytes of requests without a token the server has not answered yet: the transport keeps
    // a request's message until it is whole (up to 4 MiB) and until its call is served, so each
    // such stream can hold that much. A practice's calls without a token (Authenticate, an
    // enrolment, health, reflection, a pairing exchange) send a few KiB at most; an address may
    // still hold two messages of the largest size, a /64 four and the listener sixteen. Counted
    // from each DATA frame until the server answers on the stream or it ends, and never for a
    // stream on which a workstation's token stands. Past any of them the holder with the most,
    // where it and the one sending differ, has its stream holding bytes reset (an unfinished
    // request first, the oldest first), and its connection stays; one holding nothing is always
    // served.
    int request_bytes_per_address = 8 << 20;
    int request_bytes_per_net64 = 16 << 20;
    int request_bytes_per_listener = 64 << 20;

    // Streams without a token one address may open at once, and how many more each second gives
    // back: a workstation authenticates once per token, a program on a sidecar's machine asks a
    // few questions.
    int open_burst = 200;
    int opens_per_second = 20;
    // And one /64: all of a practice's workstations authenticating together.
    int net64_open_burst = 400;
    int net64_opens_per_second = 40;
    // And all addresses of the listener: a flood from many addresses, each within its own
    // allowance, starts no more calls than this.
    int listener_open_burst = 2000;
    int listener_opens_per_second = 500;
    // Past them, a connection's new stream waits for the next token, in the order the streams
    // began to wait (a connection served for a while and asking little goes up to
    // `settled_head_start` ahead), and the connection is read no further meanwhile. A stream that
    // waits this long is refused: a doctor must not wait longer for a call to start.
    std::chrono::seconds hold_limit{5};
    std::chrono::seconds settled_head_start{1};
    // An address's openings are shared by connection: a new channel's first streams without a
    // token (an introduction, an enrolment, its sign-in, an early Watch) go before the address's
    // connections that spent them, at every address: past the address's rate while its debt is
    // under a second of it and none of its calls waits, else first among them, each charged to
    // the address as any other. By turns of connections
    // only, a program there asking again at once on a hundred of them would leave each of them a
    // round behind.
    int new_channel_calls = 4;

    // A request without a token must end this long after its HEADERS, whatever the client sends
    // meanwhile, or its stream is reset on both sides: a unary request is sent at once, and a
    // stream whose request never ends would otherwise hold its call for as long as its client
    // trickles (gRPC starts no handler for it and never ends it).
    std::chrono::seconds free_request_limit{5};
    // An address or /64 whose stream without a token, held for `held_a_while`, gave way to a
    // newcomer asks as one holding a stream for `gave_way_memory` (app::GaveWay, not renewed
    // while it stands): many holders with one each
    // past the listener's bound, each asking again at once, would otherwise take each other's
    // places for ever, as fast as they may open streams, each place a call the services start
    // and end. A holder new to the bound is served at once all the same, and so is one whose
    // stream was cut off a moment after it came (a workstation's Authenticate takes milliseconds).
    std::chrono::seconds gave_way_memory{30};
    std::chrono::milliseconds held_a_while{1'000};
    // The calls without a token whose request stays open by design, by their services' own
    // limits: a pairing exchange lasts this long from its start (a joiner may type the code
    // after the host's challenge), and a reflection stream this long after its last message.
    std::chrono::seconds open_request_limit{60};
    // A request, with a token or without, on which the client has sent nothing for this long is
    // reset whoever holds it: the services' own idle limit. A dictation pauses far less.
    std::chrono::seconds idle_request_limit{60};

    // Resets of either side, the client's RST_STREAM or the server's, and the streams the gate
    // refuses: a workstation cancels a call now and then, never hundreds a second. For one
    // workstation or address, and, for streams without a token, for the whole listener, whose
    // allowance they share so that many addresses cannot each take their own.
    int reset_burst = 100;
    int resets_per_second = 10;
    int listener_reset_burst = 1000;
    int listener_resets_per_second = 100;
    // Past the address's or the listener's allowance, the connection that reset the most is
    // closed, but never one that reset no more than this lately, counted at `light_per_second`:
    // a workstation cancels 15 previews at once, and a stranger reconnecting gets no more than
    // this a connection, each connection through the line, nor one resetting on spread thinly
    // over its connections more than this and a light user's rate each.
    int cancels_at_once = 16;

    // A connection served this long, that has lately opened and reset no more than `light_use`
    // streams, is let through the listener's spent allowance of resets, and goes ahead among the
    // connections waiting to open a stream: a workstation's channel lasts for hours and makes a
    // call now and then, while a flood that reconnects has neither the age nor the light use.
    // Light is measured at `light_per_second`, well below a client's rates, so that a flood
    // spread over several connections of one client, each with its share of the client's rate,
    // is not light.
    std::chrono::seconds settled_after{10};
    int light_use = 8;
    int light_per_second = 1;

    // The least initial window a client may grant a stream: below 1 KiB even a short answer
    // cannot be sent in one go; gRPC clients grant 64 KiB or more.
    std::int64_t least_initial_window = 1024;
    // Answers held back by a window below the least initial window, at once: for one address, and
    // for the whole listener. Each keeps its call's thread and its bytes inside the transport (a
    // reflection answer is a few hundred KiB) until it is sent; a workstation reads its answers
    // at once, so only a moment's worth are ever held back, a few on one connection while its
    // window is granted again. Past either, the connection holding back the most answers of the
    // address holding back the most is closed.
    int blocked_answers_per_address = 16;
    int blocked_answers_per_listener = 128;
    // How long an answer may wait on a window that keeps it from being sent (one below the least
    // initial window, 1 KiB), or on a client that does not take what is sent. A client reading its
    // answers grants window in milliseconds; the time a silent peer is given (the kernel's user
    // timeout on the same socket) is far beyond a slow network, and a client that stops reading
    // is given up as one gone silent is.
    std::chrono::seconds stall_limit = kSilentPeer;
};

}  // namespace velmarin::server
