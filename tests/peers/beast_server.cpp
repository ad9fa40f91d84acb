// WebSocket echo server on Boost.Beast, a peer for the client's interop tests.
// Usage: ws_beast_server [cert.pem key.pem]. Prints "PORT <n>" once listening. Same text commands
// as node_server.js ("cmd:ping:<p>", "cmd:pongs", "cmd:frag", "cmd:close"); anything else is
// echoed as it came. One thread per connection; the process is ended by the test.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <list>
#include <optional>
#include <string>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

template <class Stream>
void serve(websocket::stream<Stream>& ws) {
  ws.read_message_max(64 << 20);
  ws.auto_fragment(false);
  std::string lastPong;
  ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) lastPong = std::string(payload);
  });
  ws.accept();
  for (;;) {
    beast::flat_buffer buf;
    ws.read(buf);
    std::string msg = beast::buffers_to_string(buf.data());
    bool text = ws.got_text();
    if (text && msg.rfind("cmd:ping:", 0) == 0) {
      ws.ping(websocket::ping_data(msg.substr(9)));
      ws.text(true);
      ws.write(asio::buffer(std::string("ping sent")));
    } else if (text && msg == "cmd:pongs") {
      ws.text(true);
      ws.write(asio::buffer("pong:" + lastPong));
    } else if (text && msg == "cmd:frag") {
      ws.text(true);
      ws.write_some(false, asio::buffer(std::string("Hel")));
      ws.ping(websocket::ping_data("between"));
      ws.write_some(false, asio::buffer(std::string("lo ")));
      ws.write_some(true, asio::buffer(std::string("world")));
    } else if (text && msg == "cmd:close") {
      ws.close(websocket::close_reason(websocket::close_code::normal, "bye"));
      return;
    } else {
      ws.text(text);
      ws.write(buf.data());
    }
  }
}

int main(int argc, char** argv) {
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  if (argc == 3) {
    tls.emplace(asio::ssl::context::tls_server);
    tls->use_certificate_chain_file(argv[1]);
    tls->use_private_key_file(argv[2], asio::ssl::context::pem);
  }
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("PORT %d\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  std::list<std::thread> threads;
  for (;;) {
    tcp::socket sock(io);
    acceptor.accept(sock);
    threads.emplace_back([s = std::move(sock), &tls]() mutable {
      try {
        if (tls) {
          websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(s), *tls);
          ws.next_layer().handshake(asio::ssl::stream_base::server);
          serve(ws);
        } else {
          websocket::stream<tcp::socket> ws(std::move(s));
          serve(ws);
        }
      } catch (const std::exception&) {
        // the client went away: end this connection
      }
    });
  }
}
