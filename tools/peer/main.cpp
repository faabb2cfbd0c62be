// dictova-peer: every outside service of the app, on loopback. Prints its port on the first line
// of standard output, then serves until killed. See README.md.

#include "peer.hpp"
#include "relay.hpp"
#include "server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

namespace {

constexpr const char* kUsage = R"(usage: dictova-peer [options]
  --port N                 listen on port N (default 0: any free port)
  --bind ADDR              listen address (default 127.0.0.1)
  --tls-cert PEM --tls-key PEM
                           also serve TLS (https/wss) on the same port
  --script FILE            the JSON script (see README.md)
  --releases DIR           serve DIR/latest.json and DIR/<file> under /releases/
  --invite CODE=TOKEN      an invite code that redeems to TOKEN
  --token TOKEN[=CREDITS]  an account token with its credits (default 100)
  --delay-ms N             every byte, each way, arrives N ms late (a round trip of 2N ms);
                           connecting costs a round trip too
  --quiet                  no log lines on standard error
The first line on standard output is the port.
)";

// For a bad command line: main returns this 2 as the exit code, while a failure after parsing
// gives 1 without the usage text.
int fail(const std::string& message) {
    std::cerr << "dictova-peer: " << message << "\n" << kUsage;
    return 2;
}

// The order matters: the option has to be set on an open socket and before bind(), or a quick
// restart on the same port may be refused. A failing step throws, which main turns into exit code
// 1. Port 0 lets the system pick, so main reads the port back from local_endpoint().
boost::asio::ip::tcp::acceptor listen(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& at) {
    boost::asio::ip::tcp::acceptor acceptor(io);
    acceptor.open(at.protocol());
    acceptor.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen();
    return acceptor;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): only allocation failures get out; terminating is right for them
int main(int argc, char** argv) {
    using dictova::peer::Json;
    dictova::peer::Options opt;
    Json invites = Json::object(), tokens = Json::object();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves i onto it, so the loop's own ++i then steps past it.
        // With --port as the last argument it throws, and the catch below reports "--port needs a
        // value".
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
            return argv[++i];
        };
        try {
            if (arg == "--port") opt.port = static_cast<std::uint16_t>(std::stoul(value()));
            else if (arg == "--bind") opt.bind = value();
            else if (arg == "--tls-cert") opt.tls_cert = value();
            else if (arg == "--tls-key") opt.tls_key = value();
            else if (arg == "--releases") opt.releases_dir = value();
            else if (arg == "--delay-ms") opt.delay = std::chrono::milliseconds(std::stoul(value()));
            else if (arg == "--quiet") opt.quiet = true;
            else if (arg == "--script") {
                std::ifstream in(value());
                std::stringstream text;
                text << in.rdbuf();
                // With exceptions off, bad JSON gives a discarded value, which is no object, so
                // one check covers a parse failure and a script such as [1]. A file that did not
                // open is caught by !in.
                opt.script = Json::parse(text.str(), nullptr, false);
                if (!in || !opt.script.is_object()) return fail("the script is not a readable JSON object");
            } else if (arg == "--invite") {
                const auto v = value();
                // The first = splits, so A=b=c redeems code A to token b=c.
                const auto eq = v.find('=');
                if (eq == std::string::npos) return fail("--invite takes CODE=TOKEN");
                invites[v.substr(0, eq)] = v.substr(eq + 1);
            } else if (arg == "--token") {
                const auto v = value();
                const auto eq = v.find('=');
                // abc=5 gives token abc with 5 credits; plain abc gives 100, and there eq is npos,
                // so substr(0, eq) below takes the whole string.
                const double credits = eq == std::string::npos ? 100.0 : std::stod(v.substr(eq + 1));
                const auto token = v.substr(0, eq);
                tokens[token] = {{"code_masked", token.substr(0, 2) + "****"}, {"credits", credits}};
            } else if (arg == "--help" || arg == "-h") {
                std::cout << kUsage;
                return 0;
            } else {
                return fail("unknown option " + arg);
            }
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    }
    // Peer merges these over its built-in accounts, so they add to the built-in invite and token.
    if (!invites.empty()) opt.accounts["invites"] = invites;
    if (!tokens.empty()) opt.accounts["tokens"] = tokens;
    if (opt.tls_cert.empty() != opt.tls_key.empty()) return fail("--tls-cert and --tls-key go together");

    try {
        boost::asio::io_context io(1);
        std::shared_ptr<boost::asio::ssl::context> tls;
        if (!opt.tls_cert.empty()) {
            tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
            tls->use_certificate_chain_file(opt.tls_cert);
            tls->use_private_key_file(opt.tls_key, boost::asio::ssl::context::pem);
        }
        const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address(opt.bind), opt.port);
        auto acceptor = listen(io, at);
        // With a distance, the services listen privately behind the relay.
        std::optional<boost::asio::ip::tcp::acceptor> inner;
        if (opt.delay.count() > 0) inner.emplace(listen(io, {at.address(), 0}));
        // Read before the move below, which leaves opt unspecified.
        const auto delay = opt.delay;

        dictova::peer::Peer peer(std::move(opt));
        // The acceptor already listens here, so whoever reads this line can connect at once, even
        // before io.run() starts. The port comes from the socket since opt.port may be 0.
        std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
        // Standard output to a pipe is normally buffered; without the flush a waiting test would
        // not see the port.
        std::fflush(stdout);
        // With a delay, clients reach the relay on the announced port and the services sit on the
        // inner one; without it, serve() takes the announced port itself.
        if (inner) {
            boost::asio::co_spawn(io, dictova::peer::serve(peer, *inner, tls), boost::asio::detached);
            boost::asio::co_spawn(io, dictova::peer::relay(acceptor, inner->local_endpoint(), delay),
                                  boost::asio::detached);
        } else {
            boost::asio::co_spawn(io, dictova::peer::serve(peer, acceptor, tls), boost::asio::detached);
        }
        // The coroutines are given references to peer and the acceptors, so run() has to stay
        // inside their scope.
        io.run();
    } catch (const std::exception& e) {
        std::cerr << "dictova-peer: " << e.what() << "\n";
        return 1;
    }
}
