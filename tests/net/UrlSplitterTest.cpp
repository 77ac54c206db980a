/*
 * Runs a table of URLs through Http::splitUrl and compares all eight fields of the result, for
 * accepted and refused input alike. The output starts out filled with marker values, so a success
 * has to overwrite every field and a refusal has to leave every field as it was.
 */
#include "net/UrlSplitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
struct SplitCase
{
    const char* url;
    int expected;
    // Read only when expected is 0; refused rows leave it as {}.
    Http::UrlParts parts;
};

Http::UrlParts parts(const char* scheme, const char* user, const char* password, const char* host, int port,
                     const char* path, const char* query, const char* fragment)
{
    Http::UrlParts p;
    p.scheme = scheme;
    p.user = user;
    p.password = password;
    p.host = host;
    p.port = port;
    p.path = path;
    p.query = query;
    p.fragment = fragment;
    return p;
}

TEST(UrlSplitterTest, Table)
{
    // The accepted rows fix the cutting rules: the path loses its leading slash, an absent port is
    // 0, and user info ends at the last @, so "u:p@ss@host" gives the password "p@ss". The
    // fragment is cut before the query, so "#a?b" stays whole. Among the refused rows, 65536 is
    // one past the highest port, and "0000080" fails although its value would fit.
    const std::vector<SplitCase> cases = {
        {"http://host", 0, parts("http", "", "", "host", 0, "", "", "")},
        {"https://10.1.2.3:8443/cfg", 0, parts("https", "", "", "10.1.2.3", 8443, "cfg", "", "")},
        {"http://u:p@host:80/a/b?x=1&y=2#frag", 0, parts("http", "u", "p", "host", 80, "a/b", "x=1&y=2", "frag")},
        {"http://u:@host/", 0, parts("http", "u", "", "host", 0, "", "", "")},
        {"http://u:p@ss@host/", 0, parts("http", "u", "p@ss", "host", 0, "", "", "")},
        {"http://host/#a?b", 0, parts("http", "", "", "host", 0, "", "", "a?b")},
        {"http://host?q", 0, parts("http", "", "", "host", 0, "", "q", "")},
        {"/just/a/path?q=1#f", 0, parts("", "", "", "", 0, "just/a/path", "q=1", "f")},
        {"/", 0, parts("", "", "", "", 0, "", "", "")},
        {"x://h:65535", 0, parts("x", "", "", "h", 65535, "", "", "")},
        {"host/path", -1, {}},
        {"://host/path", -1, {}},
        {"http:/host/path", -1, {}},
        {"", -1, {}},
        {"http://", -1, {}},
        {"http:///path", -1, {}},
        {"http://:80/path", -1, {}},
        {"http://user@host/", -1, {}},
        {"http://host:8x/", -1, {}},
        {"http://host:/", -1, {}},
        {"http://host:-1/", -1, {}},
        {"http://host:65536/", -1, {}},
        {"http://host:0000080/", -1, {}},
        {"http://[::1]:80/", -1, {}},
        {"http://u:p@/x", -1, {}},
    };
    for (const SplitCase& c : cases)
    {
        SCOPED_TRACE(c.url);
        Http::UrlParts out = parts("keep", "keep", "keep", "keep", 7, "keep", "keep", "keep");
        const Http::UrlParts before = out;
        ASSERT_EQ(Http::splitUrl(c.url, out), c.expected);
        const Http::UrlParts& want = c.expected == 0 ? c.parts : before;
        EXPECT_EQ(out.scheme, want.scheme);
        EXPECT_EQ(out.user, want.user);
        EXPECT_EQ(out.password, want.password);
        EXPECT_EQ(out.host, want.host);
        EXPECT_EQ(out.port, want.port);
        EXPECT_EQ(out.path, want.path);
        EXPECT_EQ(out.query, want.query);
        EXPECT_EQ(out.fragment, want.fragment);
    }
}

TEST(UrlSplitterTest, NullFails)
{
    Http::UrlParts out;
    out.host = "keep";
    EXPECT_EQ(Http::splitUrl(nullptr, out), -1);
    EXPECT_EQ(out.host, "keep");
}
} // namespace
