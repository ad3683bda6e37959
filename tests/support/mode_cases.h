// The cases of a behaviour test that runs in both modes with a plain and a TLS client, and a
// run fixture whose suite shares a temporary folder and the test PKI.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/certificates.h"
#include "support/files.h"
#include "support/proxy_fixture.h"

struct ModeCase {
    bool per_request;
    bool tls;
};

// "TunnelPlain", "PerRequestTls", ...: the name of a case in the test's name.
inline std::string mode_case_name(const ::testing::TestParamInfo<ModeCase> &info)
{
    return std::string(info.param.per_request ? "PerRequest" : "Tunnel") + (info.param.tls ? "Tls" : "Plain");
}

// Every mode with every kind of client, for INSTANTIATE_TEST_SUITE_P.
inline auto every_mode_case()
{
    return ::testing::Values(ModeCase{false, false}, ModeCase{false, true}, ModeCase{true, false},
                             ModeCase{true, true});
}

class PkiRunTest : public ProxyRunTest {
protected:
    inline static std::string dir;
    inline static TestPki pki;

    static void SetUpTestSuite()
    {
        dir = make_temp_dir();
        ASSERT_TRUE(shared_test_pki(&pki));
        start_runtime_threads();
    }
    static void TearDownTestSuite() { remove_tree(dir); }
};
