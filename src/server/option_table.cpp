/*
 * Holds the server's command-line options as data: a single constant table with one row per
 * option, handed out as a read-only span. Nothing here parses or checks anything; a row only
 * states what kind of option it is, what kind of value it takes and the text that describes it.
 * The table is built on the first call and then shared by every caller, so the order of the rows
 * here is the order in which all of them see the options.
 */
#include "server/options.hpp"

namespace velmarin::server {

namespace {

using K = OptionKind;
using V = ValueKind;

// A row gives, in order: the option's name, the placeholder for its value, how it may be given,
// the type of the value, an environment variable, a default, a one-line description and further
// paragraphs. The fields are positional, and several neighbours are plain strings, so swapping two
// of them would still compile. Defaults are written as text even for numbers, such as "3600" for
// max-audio-seconds. Flags take no value but still fill the type, with V::Text. The variable
// cannot be derived from the name: disable-card reads VELMARIN_DISABLE_CARDS, in the plural.
const std::vector<OptionSpec>& table() {
    static const std::vector<OptionSpec> specs = {
        {"bind",
         "BIND",
         K::One,
         V::SocketAddress,
         "",
         "127.0.0.1:0",
         "Address to serve gRPC on. Port 0 lets the OS choose, which is what sidecar mode wants: a "
         "fixed port collides with a second instance or with something unrelated",
         {}},
        {"sidecar",
         "",
         K::Flag,
         V::Text,
         "",
         "",
         "Run as a workstation's own child process rather than a practice server",
         {"Enrolment is refused in this mode and shutdown is accepted, which is the opposite of "
          "on-premise on both counts."}},
        {"parent-pid",
         "PID",
         K::One,
         V::ProcessId,
         "VELMARIN_PARENT_PID",
         "",
         "Stop when this process does",
         {"The workstation that launched this one, in sidecar mode. An orderly quit still asks "
          "over the wire, so a decode in flight is finished rather than lost; this covers the case "
          "nothing else can, which is that application being killed outright. What would survive "
          "it is a process holding a port and several gigabytes of weights.",
          "See [`parent_watch`] for why the mechanism differs by platform."}},
        {"native-dir",
         "NATIVE_DIR",
         K::One,
         V::Path,
         "VELMARIN_NATIVE_DIR",
         "",
         "Directory holding the speech runtime, or the root of an installation that ships one "
         "build per backend",
         {"Either is accepted, and the second is what a workstation passes: it hands over its own "
          "`native` directory and this process decides which backend it can actually load. "
          "Choosing that on the client would mean every workstation probing for a driver on "
          "behalf of a machine it is not."}},
        {"model-dir",
         "MODEL_DIR",
         K::One,
         V::Path,
         "VELMARIN_MODEL_DIR",
         "",
         "Directory holding model files",
         {}},
        {"llama-dir",
         "LLAMA_DIR",
         K::One,
         V::Path,
         "VELMARIN_LLAMA_DIR",
         "",
         "Directory holding `llama-server` and its own ggml libraries, or the root of an "
         "installation that ships one build per backend",
         {"Its own directory, not the speech runtime's: llama.cpp and whisper.cpp ship different "
          "ggml builds under identical file names. Absent means this deployment does no AI "
          "formatting, which is a supported configuration and not a broken one."}},
        {"llama-gpu-layers",
         "LLAMA_GPU_LAYERS",
         K::One,
         V::U32,
         "",
         "0",
         "Layers of the instruct model to put on the GPU",
         {"Zero by default, and measured rather than cautious: whisper alone peaks at 5942 Mio of "
          "an 8 Gio card with two lanes, and an instruct model beside it would push both into "
          "thrashing. The layout pass runs once per report where speech runs continuously, so the "
          "CPU is the right place for it on a card this size."}},
        {"lanes",
         "LANES",
         K::One,
         V::Count,
         "",
         "",
         "How many decodes run at once on each card",
         {"Measured from the card's memory when this is not given, which on the 8 Gio card of "
          "Phase 0 is the two lanes it measured: the second is worth 19% throughput and the third "
          "is worth nothing. Given, it applies to every card and to the processor alike, which is "
          "for the practice with a card nobody here has measured."}},
        {"disable-card",
         "DISABLE_CARD",
         K::List,
         V::Text,
         "VELMARIN_DISABLE_CARDS",
         "",
         "A card this server must not use, by the id the admin page and the startup log give it",
         {"Repeatable. Present, it and the two flags below settle the arrangement: the page then "
          "shows what each card is doing and offers no switches, because a page quietly "
          "disagreeing with the command line is worse than one that says who decided."}},
        {"card-order",
         "CARD_ORDER",
         K::List,
         V::Text,
         "VELMARIN_CARD_ORDER",
         "",
         "The order work fills the cards in, most preferred first",
         {}},
        {"formatting-on",
         "FORMATTING_ON",
         K::One,
         V::Text,
         "VELMARIN_FORMATTING_ON",
         "",
         "Where the AI formatting pass runs: `auto`, `processor`, or a card id",
         {"`auto` gives it a card of its own once there are two, and the processor otherwise."}},
        {"max-audio-seconds",
         "MAX_AUDIO_SECONDS",
         K::One,
         V::U64,
         "",
         "3600",
         "Longest audio a single request may carry, in seconds",
         {"The server holds it in memory for the length of a decode and writes none of it, which "
          "is only a promise it can keep with a ceiling. An hour of 16 kHz mono is about 115 "
          "Mio."}},
        {"cpu", "", K::Flag, V::Text, "", "", "Decode on the CPU even where a GPU is present", {}},
        {"data-dir",
         "DATA_DIR",
         K::One,
         V::Path,
         "VELMARIN_DATA_DIR",
         "data",
         "Where this deployment keeps what it knows: its identity, its certificate authority and "
         "the workstations enrolled against it",
         {"Unused by a sidecar, which has one client that launched it, and nothing to enrol. A "
          "standalone install therefore creates no database at all."}},
        {"advertise",
         "ADVERTISE",
         K::Repeatable,
         V::Text,
         "",
         "",
         "A name or address this server answers on, repeatable",
         {"Goes into the certificate, so a workstation that reaches the server by a name that is "
          "not here will refuse the connection — correctly, because it cannot tell that from "
          "somebody answering in its place. Defaults to this machine's hostname and loopback; a "
          "practice that dials an address adds it here."}},
        {"tls-cert",
         "TLS_CERT",
         K::One,
         V::Path,
         "",
         "",
         "A certificate and key of the practice's own, instead of the one this server issues",
         {"For a site that already runs its own authority. Pinning then becomes unnecessary and "
          "the enrolment code carries a pin nothing checks, which is said out loud at startup "
          "rather than left to be discovered."}},
        {"tls-key", "TLS_KEY", K::One, V::Path, "", "", "", {}},
        {"insecure-no-tls",
         "",
         K::Flag,
         V::Text,
         "",
         "",
         "Answer in plain HTTP/2, with no certificate at all",
         {"For a deployment that terminates TLS in front of this process — a reverse proxy on the "
          "same host — and for tests. Anywhere else it means audio and transcripts crossing the "
          "practice network in the clear, so it is named to be hard to type by accident and says "
          "so on every start."}},
        {"no-model-download",
         "",
         K::Flag,
         V::Text,
         "",
         "",
         "Never fetch a model, and serve only what is already in the model directory",
         {"For a site whose policy is that this machine makes no outbound connection, and whose "
          "models are put in the directory by other means. `--model-bundle` is the ordinary way "
          "to do that and is not this: a bundle is somewhere to copy from, so a server given one "
          "can still install.",
          "The catalogue is still listed, so a picker names what is missing rather than showing "
          "an empty screen. What changes is that nothing is offered a way to fetch it: the admin "
          "page renders no Install button and says why, rather than one that would always "
          "fail."}},
        {"admin",
         "ADMIN",
         K::One,
         V::Text,
         "",
         "",
         "Address for health, readiness, metrics and the admin page, over plain HTTP",
         {"Separate from the gRPC port on purpose: this is what a practice's monitoring scrapes "
          "and what an administrator types into a browser, and neither can speak gRPC.",
          "Left out, a practice server answers on [`DEFAULT_ADMIN`] and a sidecar does not answer "
          "at all — nobody scrapes a workstation, and there is nothing on it to administer. Pass "
          "an empty string to turn it off, or a loopback address to reach it only from the "
          "host."}},
        {"healthcheck",
         "ADDR",
         K::One,
         V::SocketAddress,
         "",
         "",
         "Ask a server already running on this machine whether it is alive, then exit",
         {"What the container's `HEALTHCHECK` runs. The same binary rather than `curl`, so the "
          "image needs no shell tools it would otherwise carry only for this, and so a Windows "
          "service is checked exactly the way a container is.",
          "Exits 0 on a 200 and 1 on anything else, including nothing listening."}},
        {"peer-identity",
         "",
         K::Flag,
         V::Text,
         "",
         "",
         "Mint a certificate and key for sharing reports with another workstation, and exit",
         {"Two PEM blocks on stdout, the certificate then the key, and nothing else. It touches "
          "no database and opens no port: a workstation that has never shared has nothing to "
          "keep, and the pair this prints is kept by the client in the credential store beside "
          "its database key, never here."}},
        {"show-deployment",
         "",
         K::Flag,
         V::Text,
         "",
         "",
         "Print what this deployment is, without its secrets, then exit",
         {"What somebody diagnosing a quiet server needs: which deployment this is, whether it "
          "has an administrator yet, whether anything has ever enrolled. The enrolment code and "
          "the administrator's password are not here and are not in the log either — both are on "
          "the admin page, which is the one place either of them is handed over.",
          "It creates the deployment if there is not one yet, which is the same identity the "
          "server would mint on its first start rather than a second one."}},
        {"set-admin-password",
         "",
         K::Flag,
         V::Text,
         "",
         "",
         "Set the administrator password from this machine, and exit",
         {"The way back for a practice whose administrator left without saying what they chose, "
          "and the way in for one whose deployment lost the row somehow. Proof is the data "
          "directory: somebody who can run this is already somebody who could read the database.",
          "It takes no value. A password given on a command line is a password every other "
          "process on the machine can read, and one that is then in a shell history — the same "
          "reason `VELMARIN_SIDECAR_TOKEN` goes through the environment rather than an argument. "
          "This asks for it on the terminal, twice, without echoing it."}},
        {"model-bundle",
         "DIR",
         K::One,
         V::Path,
         "",
         "",
         "Install models out of this directory instead of downloading them",
         {"For a site with no way out to the internet. The directory is one an administrator "
          "built with `--export-bundle` on a machine that has a connection, carried in on a "
          "stick. Nothing in it is trusted: every file is checked against the catalogue compiled "
          "into this binary, the same check a download gets, so installing a model from the admin "
          "page behaves identically to a connected practice: the button is the same one and only "
          "where the bytes come from differs."}},
        {"client-bundle",
         "DIR",
         K::One,
         V::Path,
         "",
         "",
         "Hand out only the client installers in this directory, and fetch none",
         {"For a site with no way out to the internet whose installers are somewhere other than "
          "beside the executable. Without it, the `installers/` directory a server package "
          "carries is where this server starts, and the published URLs are still asked for "
          "anything newer unless `--no-update-check` says this machine asks nobody. Nothing in "
          "the directory is trusted. The directory holds `velmarin-<platform>-thin.jwt` beside "
          "each installer, which has to be signed by the release key compiled into this binary, "
          "and the installer has to hash to what it names. So an administrator who can write "
          "there still cannot decide what runs on the practice's workstations, and a newer "
          "client dropped in is picked up at the next refill without a restart."}},
        {"export-bundle",
         "DIR",
         K::One,
         V::Path,
         "",
         "",
         "Build an offline bundle into this directory, then exit",
         {"Run on a machine that *has* a connection. Downloads each model named by `--models`, "
          "verifies it, and writes a manifest beside the files saying what the directory is."}},
        {"models",
         "MODELS",
         K::List,
         V::Text,
         "",
         "",
         "Which models to put in the bundle, by catalogue id. Repeat, or comma-separate",
         {"No default. The catalogue holds several gigabytes and which of them a practice needs "
          "is a decision, so an empty list prints what there is rather than fetching all of it."}},
        {"update-endpoint",
         "UPDATE_ENDPOINT",
         K::One,
         V::Text,
         "",
         kDefaultUpdateEndpoint,
         "Where this server asks whether a newer one has been published",
         {"Asked once a day. The request carries nothing about this server: no version, no "
          "deployment id, no count of workstations. Nothing is downloaded or installed as a "
          "result; the answer becomes a line on the admin page and a note in the log."}},
        {"no-update-check",
         "",
         K::Flag,
         V::Text,
         "",
         "",
         "Never ask, and take the choice off the admin page",
         {"For a site whose policy is that this machine makes no outbound connection at all. The "
          "stored setting decides otherwise, and defaults to asking, so this flag is for a "
          "deployment that has to be able to say the question is settled.",
          "It also stops this server fetching workstation installers from the internet. The ones "
          "a server package carried, or that `--client-bundle` names, are still handed out."}},
    };
    // Returned by reference to the one static table. A copy would be destroyed at the end of
    // option_specs and leave its span dangling.
    return specs;
}

}  // namespace

// The span points straight into the static table and copies nothing. It stays valid until static
// objects are destroyed at exit, and since the vector is const, no row can move or change under a
// caller that keeps it. The first call builds the table, and C++ guarantees that this happens once
// even if several threads arrive together.
std::span<const OptionSpec> option_specs() {
    return table();
}

}  // namespace velmarin::server
