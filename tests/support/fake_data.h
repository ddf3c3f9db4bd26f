// Data connections for the scripted FTP server (fake_server.h): steps that
// answer PASV with a listener of their own or take the client's PORT, and
// then serve a transfer command over a data connection: sending given bytes
// in given pieces with pauses, ending in order or with a reset, receiving an
// upload and recording it, or connecting from a foreign address first.
//
//     fake::DataLink data;
//     fake::Server server(fake::Script{
//         ...login...,
//         data.Pasv(),
//         data.Download("RETR a.txt", "hello"),
//         fake::Serve({{"QUIT", "221 Bye.\r\n"}}),
//     });
//
// The steps share the link's state (the listener, the offered ports, the
// uploads), which lives as long as the last of the link and the steps, so
// the order of destruction does not matter. Every wait is bounded and ends
// early when the server stops.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_server.h"

namespace fake {

struct DataOptions {
    std::string Preliminary = "150 Opening data connection.\r\n";  // sent once the data connection stands
    std::string Final = "226 Transfer complete.\r\n";               // sent after the data; "" for none
    size_t Piece = 0;      // send the bytes in pieces of this size (0: in one write)
    int PauseMs = 0;       // pause before each piece after the first
    int PauseBeforeEndMs = 0;  // pause between the last byte and the end of the data
    bool ResetAtEnd = false;   // end the data connection with a reset instead of in order
    bool ForeignFirst = false; // active mode: connect from 127.0.0.2 first, which the client must turn away
    int ConnectWaitMs = 5000;  // how long a passive listener waits for the client
};

struct DataState;

// The bytes the peer sends on data until it ends the connection (in order or
// not; *ended is then true), until upTo bytes came (0: no limit), until waitMs
// have passed or the server stops, whichever is first.
std::string ReceiveData(Session &s, net::Raw data, size_t upTo, int waitMs, bool *ended = nullptr);

class DataLink {
public:
    DataLink();

    // Expects PASV, listens on a free port of 127.0.0.1 and answers 227 with
    // that port.
    Step Pasv();
    // Expects PASV, listens on the given port and answers with reply as it
    // stands (which names that port in whatever form the test wants).
    Step PasvAt(uint16_t port, std::string reply);
    // Expects EPSV, listens on a free port of 127.0.0.1 (::1 on a server
    // of Options::Ipv6) and answers 229 with that port (RFC 2428).
    Step Epsv();
    // Expects EPRT, takes the port of "EPRT |1|127.0.0.1|port|" (on a server
    // of Options::Ipv6: "EPRT |2|::1|port|"; recorded in Ports()) and
    // answers reply.
    Step Eprt(std::string reply = "200 EPRT command successful.\r\n");
    // Expects PORT, takes the port the client offers (recorded in Ports())
    // and answers reply.
    Step Port(std::string reply = "200 PORT command successful.\r\n");
    // Expects a command beginning with prefix, opens the data connection
    // (accepting on the PASV listener, or connecting to the PORT address),
    // sends the preliminary reply, the bytes, ends the data connection and
    // sends the final reply.
    Step Download(std::string prefix, std::string bytes, DataOptions options = {});
    // The same, but receives until the client ends the data connection and
    // records what came (Uploads()).
    Step Upload(std::string prefix, DataOptions options = {});
    // Expects a command beginning with prefix, opens the data connection as
    // Download does and hands it to serve, which then owns it (closes or
    // resets it) and plays whatever the test needs on both connections.
    // Return false to end the script.
    Step With(std::string prefix, std::function<bool(Session &, net::Raw data)> serve, DataOptions options = {});

    std::vector<uint16_t> Ports() const;        // every port offered by PORT, in order
    std::vector<std::string> Uploads() const;   // every upload received, in order
    int Connections() const;                    // data connections made

private:
    std::shared_ptr<DataState> State;
};

}  // namespace fake
