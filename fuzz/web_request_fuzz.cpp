// Fuzzes quaverly-web's request handling: the bytes a browser connection
// sends, run through the gateway's own HTTP session (Beast's parser, the
// routes, the answers) and, after an upgrade to /ws, its WebSocket session
// (frames, their limits, the page's commands) over Beast's in-memory stream.
// The first byte says whether the connection is one past --max-clients; the
// rest is what the browser sent. Whatever comes in, the session ends, and the
// gateway is left with no client and its places under the cap all given back.
#include <stdint.h>
#include <stdlib.h>

#include <boost/beast/_experimental/test/stream.hpp>

#include "toolkit/webgate.h"

namespace {

using namespace qvgate;
using TestStream = beast::test::stream;

void expect(bool condition) {
    if (!condition) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    net::io_context io;
    Config config;
    config.maxClients = 1;
    config.quiet = true;
    config.timeouts = false;
    {
        Gateway gateway(io, nullptr, config);
        bool refused = (data[0] & 1) != 0;
        bool counted = refused ? false : gateway.admit();
        if (refused) expect(gateway.admit_refusal());
        TestStream server(io), browser(io);
        server.connect(browser);
        server.append(beast::string_view((const char *)data + 1, size - 1));
        browser.close(); // the browser has said all it will: the server reads to the end
        std::make_shared<HttpSession<TestStream>>(std::move(server), gateway, counted, "fuzz")
            ->run();
        io.run();
        // Every session ended and gave its place back.
        expect(gateway.admit());
        gateway.release();
    }
    return 0;
}
