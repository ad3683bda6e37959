// A backend's early answer to an upload in the per-request mode, as curl and headless Chromium
// see it, plain and over TLS: nginx at its default 1 MiB body limit answers 413 as soon as it has
// the head, while the client is still sending. The proxy must pass that answer on and read the
// rest of the upload away before it closes: a close with upload bytes unread resets the
// connection, and the reset destroys the answer before the client reads it (curl then fails with
// "failed sending data", Chromium's fetch with "Failed to fetch").
#include <gtest/gtest.h>

#include <string>

#include "quorvel_proxy.h"
#include "support/browser.h"
#include "support/certificates.h"
#include "support/configs.h"
#include "support/files.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/proxy_fixture.h"

namespace {

// Tries of each client per run: the fault lost the answer in about half of them.
constexpr int UPLOADS = 5;

// Sequential PUTs of 20 MB; the verdict counts the 413s, then names every outcome.
const char PAGE[] = R"HTML(<!doctype html>
<html><head><title>upload</title></head><body><pre id="out">running</pre>
<script>
const runs = Number(new URLSearchParams(location.search).get('runs'));
(async () => {
  const body = new Uint8Array(20 * 1000 * 1000);
  const seen = {};
  let refused = 0;
  for (let i = 0; i < runs; i++) {
    let outcome;
    try {
      const response = await fetch('/upload?n=' + i, {method: 'PUT', body, cache: 'no-store'});
      outcome = 'status ' + response.status;
      if (response.status === 413) refused++;
    } catch (e) {
      outcome = 'error ' + e.message;
    }
    seen[outcome] = (seen[outcome] || 0) + 1;
  }
  document.getElementById('out').textContent = 'VERDICT ' + refused + '/' + runs + ' ' + JSON.stringify(seen);
})();
</script></body></html>
)HTML";

class UploadEarlyAnswer : public ProxyRunTest {
protected:
    std::string dir;
    TestPki pki;
    pid_t nginx_pid = -1;
    int nginx_port = 0;

    void SetUp() override
    {
        ProxyRunTest::SetUp();
        dir = make_temp_dir();
        write_file(dir + "/index.html", PAGE);
        // Far beyond nginx's limit and beyond what the sockets' buffers hold on the way.
        ASSERT_EQ(run_command("head -c 32000000 /dev/zero > '" + dir + "/upload.bin'"), 0);
        ASSERT_TRUE(shared_test_pki(&pki));
        nginx_pid = start_nginx(dir, &nginx_port, dir);
        ASSERT_GT(nginx_pid, 0) << "nginx did not start";
    }
    void TearDown() override
    {
        proxy_stop();
        stop_process(nginx_pid);
        remove_tree(dir);
        ProxyRunTest::TearDown();
    }

    // A per-request proxy in front of nginx; its base URL.
    std::string start_proxy(bool tls)
    {
        std::string extra = "\"per_request\":true,";
        if (tls)
            extra += "\"tls_cert\":\"" + pki.ec_cert + "\",\"tls_key\":\"" + pki.ec_key + "\",";
        port = start_on_free_port([&](int free) {
            std::string config = routes_config(free, {{"", "/", nginx_port, ""}});
            return config.insert(1, extra);
        });
        EXPECT_NE(port, -1) << proxy_last_error();
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
    }
};

TEST_F(UploadEarlyAnswer, CurlAndChromiumGetTheBackendsAnswerPlainAndTls)
{
    ASSERT_TRUE(chromium_available()) << "chromium is not installed (scripts/install-deps.sh)";
    for (bool tls : {false, true}) {
        std::string base = start_proxy(tls);
        // No "Expect: 100-continue": the whole body goes out at once, as most clients send it.
        std::string out;
        run_command("for i in $(seq " + std::to_string(UPLOADS) + "); do curl -sk -o /dev/null -w '%{http_code}' " +
                        "--max-time 30 -H 'Expect:' -T '" + dir + "/upload.bin' " + base + "/upload; echo \" $?\"; done",
                    &out);
        std::string expected;
        for (int i = 0; i < UPLOADS; i++)
            expected += "413 0\n";
        EXPECT_EQ(out, expected) << (tls ? "TLS" : "plain") << ": curl's status and exit code per upload";

        std::string dom = chromium_dump_dom(base + "/index.html?runs=" + std::to_string(UPLOADS), dir, 60000);
        std::string verdict = "VERDICT " + std::to_string(UPLOADS) + "/" + std::to_string(UPLOADS);
        EXPECT_NE(dom.find(verdict), std::string::npos) << (tls ? "TLS" : "plain") << "\n" << dom.substr(0, 2000);
        proxy_stop();
    }
}

}  // namespace
