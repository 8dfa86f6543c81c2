// TLS under Wine with Wine's WinHTTP and its certificate checks: certificates made natively with the
// openssl program (files), served by a native nginx. The host's certificate-policy callback lifts the
// checks for the server of the test authority, which is then reached; a certificate for another host name
// and one from another authority fail the checks that stay on for them. (A root added to the Wine
// prefix's stores is not taken into Wine's chain checks, so the test authority cannot be trusted there.)
#include <windows.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "NativeProcess.h"
#include "NginxServer.h"
#include "TestServer.h"
#include "download_host.h"

namespace {

using namespace std::chrono_literals;
const uint64_t kSize = 300000;

uint16_t freePort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// openssl commands for a test authority, a second authority nobody trusts, and three server
// certificates: for 127.0.0.1 from the test authority, for another host name from the test authority,
// for 127.0.0.1 from the untrusted one.
std::string certificateScript(const std::string &dir) {
    const std::string ca = " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
    std::string s = "cd " + dir + " && ( " +
                    "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=orvi wine test CA'" + ca +
                    " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj '/CN=orvi untrusted CA'" + ca;
    const struct {
        const char *name, *san, *issuer;
    } leaves[] = {{"good", "DNS:localhost", "ca"}, {"wrongname", "DNS:wrong.invalid", "ca"}, {"untrusted", "DNS:localhost", "other"}};
    for (const auto &leaf : leaves) {
        const std::string n = leaf.name;
        s += " && printf 'subjectAltName=" + std::string(leaf.san) +
             "\\nbasicConstraints=CA:FALSE\\nkeyUsage=digitalSignature,keyEncipherment\\nextendedKeyUsage=serverAuth\\n' > " + n +
             ".ext && openssl req -newkey rsa:2048 -nodes -keyout " + n + ".key -out " + n + ".csr -subj /CN=" + std::string(n == "wrongname" ? "wrong.invalid" : "localhost") +
             " && openssl x509 -req -in " + n + ".csr -CA " + leaf.issuer + ".pem -CAkey " + leaf.issuer +
             ".key -CAcreateserial -out " + n + ".pem -days 2 -extfile " + n + ".ext";
    }
    return s + " ) > log 2>&1; touch done";
}

std::string readNative(const std::string &unixPath) {
    std::ifstream in(orvitest::onZ(unixPath), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class WineTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certs = orvitest::makeNativeFolder("orvi-tls-");
        if (certs.empty() || !orvitest::runNative(certificateScript(certs)) ||
            !orvitest::waitUntil([] { return orvitest::existsNative(certs + "/done"); }, 60000))
            return;
        made = true;
    }
    static void TearDownTestSuite() {
        std::error_code ignored;  // the caller removes the base folder at the latest
        if (!certs.empty()) std::filesystem::remove_all(orvitest::onZ(certs), ignored);
    }
    void SetUp() override {
        ASSERT_TRUE(made) << "certificates: " << readNative(certs + "/log");
        for (const char *name : {"good", "wrongname", "untrusted"}) {
            const uint16_t port = freePort();
            ports.push_back(port);
            extra += "  }\n  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n    ssl_certificate " +
                     certs + "/" + name + ".pem;\n    ssl_certificate_key " + certs + "/" + name + ".key;\n    root www;\n";
        }
        nginx.extraServerConfig = extra;
        ASSERT_TRUE(nginx.start()) << "nginx with three TLS servers";
        nginx.writeFile("tls.bin", kSize);
    }
    std::string httpsUrl(size_t server) const {
        return "https://localhost:" + std::to_string(ports[server]) + "/tls.bin";
    }

    static std::string certs;
    static bool made;
    orvitest::NginxServer nginx;
    std::vector<uint16_t> ports;
    std::string extra;
};
std::string WineTls::certs;
bool WineTls::made = false;

// The URL whose certificate checks the host lifts (set before the downloads start).
std::string liftedFor;

void certificatePolicy(orvi_handle, const char *url, int *validateChain, void *) {
    *validateChain = url && liftedFor == url ? 0 : 1;
}

TEST_F(WineTls, TheTrustedServerIsReachedAndTheOthersFail) {
    e2e::Engine engine{2};
    liftedFor = httpsUrl(0);
    ASSERT_EQ(ORVI_SUCCESS, orviRegisterSSLCertificatePolicyCallback(engine.handle, &certificatePolicy));
    struct Case {
        const char *name;
        size_t server;
        bool reached;
    } cases[] = {{"certificate of the test authority, checks lifted by the host", 0, true},
                 {"certificate for another host name", 1, false},
                 {"certificate from an authority nobody trusts", 2, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Record r;
        unsigned id = 0;
        ASSERT_EQ(ORVI_SUCCESS, orviDownloadToMemory(engine.handle, httpsUrl(c.server).c_str(), ORVI_CHUNKING_NEVER, 0,
                                                     &r, &id));
        ASSERT_TRUE(r.waitFinal(60s));
        if (c.reached) {
            EXPECT_EQ(1, r.completions) << r.errorText;
            EXPECT_EQ(kSize, r.body.size());
        } else {
            EXPECT_EQ(0, r.completions);
            EXPECT_EQ(1, r.errors);
            EXPECT_NE(ORVI_SUCCESS, r.errorCode);
        }
    }
}

}  // namespace
