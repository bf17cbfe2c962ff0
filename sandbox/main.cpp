// kestrelo-sandbox: the substitute marketplace on loopback, for the demo
// and for trying the program without the internet.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "sandbox/command_line.h"
#include "sandbox/sandbox.h"

namespace {

// A signal handler may do very little; writing a volatile sig_atomic_t is one of the things it is
// allowed.
volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

}  // namespace

int main(int argc, char** argv)
{
    const kestrelo::sandbox::SandboxCommandLine line =
        kestrelo::sandbox::readSandboxCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    // Help that was asked for exits with 0, a command line that could not be read with 2.
    if (line.help || !line.ok) {
        std::fputs(kestrelo::sandbox::sandboxUsage(), stdout);
        return line.ok ? 0 : 2;
    }

    kestrelo::sandbox::Sandbox sandbox;
    if (!sandbox.start(line.options)) {
        std::fprintf(stderr, "kestrelo-sandbox: cannot listen on 127.0.0.1\n");
        return 1;
    }
    // Has to follow start(), which builds a new state: knobs and exhausted keys set earlier would
    // be lost.
    sandbox.setKnobs(line.knobs);
    for (const auto& key : line.exhausted) {
        sandbox.setCredentialExhausted(key, true);
    }
    if (line.printConfig) {
        std::fputs(sandbox.printConfig().c_str(), stdout);
    } else {
        std::printf("kestrelo-sandbox listening on http://%s/ (use --print-config for the settings)\n",
                    sandbox.host().c_str());
    }
    // Output to a pipe is held back in a buffer, so without this a program waiting for these lines
    // would see nothing while the process sleeps.
    std::fflush(stdout);

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    while (gStop == 0) {
        ::pause();
    }
    sandbox.stop();
    return 0;
}
