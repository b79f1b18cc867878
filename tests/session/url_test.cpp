#include "session/url.h"

#include <gtest/gtest.h>

#include <regex>

#include "session/anonymous.h"

using namespace session;

namespace {

const char* const kGenerated = "<generated>";

struct UrlRow {
  const char* url;
  const char* user;
  const char* password;  // kGenerated: a fresh anonymous password
  const char* host;
  const char* port;
  const char* dir;
  const char* file;
};

bool IsAnonymousPassword(const std::string& s) {
  return std::regex_match(s, std::regex("[a-t]{2}@[a-t]{3}\\.com"));
}

}  // namespace

TEST(ParseUrl, EveryShape) {
  const UrlRow rows[] = {
      // Anonymous form.
      {"ftp://ftp.example.com", "anonymous", kGenerated, "ftp.example.com", "21", "", ""},
      {"ftp://host/pub/readme.txt", "anonymous", kGenerated, "host", "21", "/pub", "readme.txt"},
      {"ftp://host/pub/linux", "anonymous", kGenerated, "host", "21", "/pub/linux", ""},
      {"ftp://host/pub/", "anonymous", kGenerated, "host", "21", "/pub/", ""},
      {"ftp://host/", "anonymous", kGenerated, "host", "21", "/", ""},
      {"ftp://host/v1.2/src", "anonymous", kGenerated, "host", "21", "/v1.2/src", ""},
      {"ftp://host/a.b/c.d", "anonymous", kGenerated, "host", "21", "/a.b", "c.d"},
      {"ftp://@host/x.txt", "anonymous", kGenerated, "@host", "21", "", "x.txt"},
      {"ftp://host:2121/pub/f.txt", "anonymous", kGenerated, "host", "2121", "/pub", "f.txt"},
      {"ftp://host:2121", "anonymous", kGenerated, "host", "2121", "", ""},
      // IPv6 literals in brackets: their ":" are not the port's.
      {"ftp://[::1]:2121/pub/f.txt", "anonymous", kGenerated, "::1", "2121", "/pub", "f.txt"},
      {"ftp://[fe80::1]", "anonymous", kGenerated, "fe80::1", "21", "", ""},
      {"ftp://[::1]:2121", "anonymous", kGenerated, "::1", "2121", "", ""},
      {"ftp://joe:pw@[::1]:2121/d/f.txt", "joe", "pw", "::1", "2121", "/d", "f.txt"},
      {"ftp://joe:pw@[::1]/f.txt", "joe", "pw", "::1", "21", "", "f.txt"},
      // An "@" in the path does not make a login.
      {"ftp://host/pub/a@b.txt", "anonymous", kGenerated, "host", "21", "/pub", "a@b.txt"},
      // Login form.
      {"ftp://joe:pw@host:2121/pub/linux/file.tar.gz", "joe", "pw", "host", "2121", "/pub/linux",
       "file.tar.gz"},
      {"ftp://joe:pw@host", "joe", "pw", "host", "21", "", ""},
      {"ftp://joe:pw@host:2121", "joe", "pw", "host", "2121", "", ""},
      {"ftp://joe:pw@host/pub/", "joe", "pw", "host", "21", "/pub/", ""},
      {"ftp://joe:pw@host:21/f.txt", "joe", "pw", "host", "21", "", "f.txt"},
      {"ftp://joe:pa/ss@host/d/f.txt", "joe", "pa/ss", "host", "21", "/d", "f.txt"},
      {"ftp://dom/joe:pw@host/f.txt", "dom/joe", "pw", "host", "21", "", "f.txt"},
      {"ftp://joe:p:w@host/f.txt", "joe", "p:w", "host", "21", "", "f.txt"},
      {"ftp://joe:@host", "joe", "", "host", "21", "", ""},
      // A ":" in the path is not a port.
      {"ftp://joe:pw@host/d:1/f.txt", "joe", "pw", "host", "21", "/d:1", "f.txt"},
      {"ftp://joe:pw@host:2121/d:1/f:2.txt", "joe", "pw", "host", "2121", "/d:1", "f:2.txt"},
      // No ":" before the "@": the user is empty, the text before "@" is the password.
      {"ftp://joe@host/f.txt", "", "joe", "host", "21", "", "f.txt"},
      // Percent-escapes are decoded in each part after the URL is cut at its
      // delimiters: an escaped "@", ":" or "/" stays in its part.
      {"ftp://joe:secret%20pw@host/file.txt", "joe", "secret pw", "host", "21", "", "file.txt"},
      {"ftp://joe:pass%20word%401%3Ax@host:2121/f.txt", "joe", "pass word@1:x", "host", "2121", "", "f.txt"},
      {"ftp://bob%40home%3A1:pw@host", "bob@home:1", "pw", "host", "21", "", ""},
      {"ftp://host/pub/my%20file.txt", "anonymous", kGenerated, "host", "21", "/pub", "my file.txt"},
      {"ftp://joe:pw@host/a%2Fb/f.txt", "joe", "pw", "host", "21", "/a/b", "f.txt"},
      {"ftp://h%6Fst:2121/v1%2Fsrc", "anonymous", kGenerated, "host", "2121", "/v1/src", ""},
      {"ftp://joe:pw@ftp%2Eexample%2Ecom/d", "joe", "pw", "ftp.example.com", "21", "/d", ""},
      // The file-or-folder guess looks at the decoded segment.
      {"ftp://host/pub/notes%2Etxt", "anonymous", kGenerated, "host", "21", "/pub", "notes.txt"},
      {"ftp://host/pub/v1%2E2%2Fsrc", "anonymous", kGenerated, "host", "21", "/pub", "v1.2/src"},
      // A malformed escape leaves its part (only) as typed.
      {"ftp://joe:50%25%4@host/f%zz.txt", "joe", "50%25%4", "host", "21", "", "f%zz.txt"},
      {"ftp://j%6Fe:pw%@host/a%20b/c.d", "joe", "pw%", "host", "21", "/a b", "c.d"},
      // A CR, LF or NUL would end or cut the command the part goes into: kept as typed.
      {"ftp://joe:pw%0D%0ADELE%20x@host/f.txt", "joe", "pw%0D%0ADELE%20x", "host", "21", "", "f.txt"},
      {"ftp://host/d%0A/a%00b.txt", "anonymous", kGenerated, "host", "21", "/d%0A", "a%00b.txt"},
      // The prefix is dropped without a look; short arguments are not read past their end.
      {"FTP://host", "anonymous", kGenerated, "host", "21", "", ""},
      {"xxxxxxhost", "anonymous", kGenerated, "host", "21", "", ""},
      {"ftp:", "anonymous", kGenerated, "", "21", "", ""},
      {"", "anonymous", kGenerated, "", "21", "", ""},
  };
  for (const UrlRow& row : rows) {
    SCOPED_TRACE(row.url);
    const TUrlParts p = ParseUrl(row.url);
    EXPECT_EQ(p.UrlUser, row.user);
    if (row.password == kGenerated)
      EXPECT_TRUE(IsAnonymousPassword(p.UrlPassword)) << p.UrlPassword;
    else
      EXPECT_EQ(p.UrlPassword, row.password);
    EXPECT_EQ(p.UrlHost, row.host);
    EXPECT_EQ(p.UrlPort, row.port);
    EXPECT_EQ(p.UrlDir, row.dir);
    EXPECT_EQ(p.UrlFile, row.file);
  }
}

TEST(ParseUrl, LoginTellsWhetherAPathFollows) {
  TUrlParts p;
  p.UrlRest = "u:p@h:2121";
  EXPECT_TRUE(ParseUrlLogin(p));
  EXPECT_EQ(p.UrlPort, "2121");
  p = {};
  p.UrlRest = "u:p@h:2121/dir/f.txt";
  EXPECT_FALSE(ParseUrlLogin(p));
  EXPECT_EQ(p.UrlRest, "dir/f.txt");
  p = {};
  p.UrlRest = "u:p@h";
  EXPECT_TRUE(ParseUrlLogin(p));
  p = {};
  p.UrlRest = "u:p@h/";
  EXPECT_FALSE(ParseUrlLogin(p));
  EXPECT_EQ(p.UrlRest, "");
}

TEST(ParseUrl, RemoteAndLocalNamesOfTheDownload) {
  const TUrlParts p = ParseUrl("ftp://joe:pw@host:2121/pub/linux/file.tar.gz");
  EXPECT_EQ(UrlRemoteName(p), "/pub/linux/file.tar.gz");

  TLocalTarget t = SplitLocalPath("/home/joe/dl/file.tar.gz");
  EXPECT_EQ(t.LocalDir, "/home/joe/dl/");
  EXPECT_EQ(t.LocalName, "file.tar.gz");
  t = SplitLocalPath("file.tar.gz");
  EXPECT_EQ(t.LocalDir, "");
  EXPECT_EQ(t.LocalName, "file.tar.gz");
  t = SplitLocalPath("/tmp/");
  EXPECT_EQ(t.LocalDir, "/tmp/");
  EXPECT_EQ(t.LocalName, "");

  EXPECT_EQ(UrlLocalFileName("/home/joe/dl/f", "/home/joe/Downloads/"), "/home/joe/dl/f");
  EXPECT_EQ(UrlLocalFileName("f.txt", "/home/joe/Downloads/"), "/home/joe/Downloads/f.txt");
}

TEST(AnonymousPassword, TenCharactersLettersAToT) {
  for (int i = 0; i < 200; ++i) {
    const std::string password = MakeAnonymousPassword();
    ASSERT_EQ(password.size(), 10u);
    ASSERT_TRUE(IsAnonymousPassword(password)) << password;
  }
}

// The command line's strict form.
namespace {

TFtpUrl StrictParsed(const std::string& Url) {
  TFtpUrl u;
  std::string error;
  EXPECT_TRUE(ParseFtpUrl(Url, u, error)) << Url << ": " << error;
  return u;
}

std::string StrictRefused(const std::string& Url) {
  TFtpUrl u;
  std::string error;
  EXPECT_FALSE(ParseFtpUrl(Url, u, error)) << Url;
  return error;
}

TEST(StrictUrl, UserPasswordHostPortAndPathAreDecoded) {
  const TFtpUrl u = StrictParsed("ftp://bob%40home:p%3Aw%20d@ftp.example.org:2121/pub/my%20file.txt");
  EXPECT_EQ(u.user, "bob@home");
  EXPECT_TRUE(u.hasPassword);
  EXPECT_EQ(u.password, "p:w d");
  EXPECT_EQ(u.host, "ftp.example.org");
  EXPECT_EQ(u.port, "2121");
  EXPECT_EQ(u.path, "pub/my file.txt");
  EXPECT_EQ(u.dir, "pub");
  EXPECT_EQ(u.name, "my file.txt");
}

TEST(StrictUrl, DefaultsAndDirectoryForms) {
  TFtpUrl u = StrictParsed("FTP://127.0.0.1");
  EXPECT_EQ(u.user, "");
  EXPECT_EQ(u.port, "21");
  EXPECT_EQ(u.path, "");
  EXPECT_EQ(u.name, "");

  u = StrictParsed("ftp://h/file.bin");
  EXPECT_EQ(u.dir, "");
  EXPECT_EQ(u.name, "file.bin");

  u = StrictParsed("ftp://h/pub/sub/");
  EXPECT_EQ(u.dir, "pub/sub");
  EXPECT_EQ(u.name, "");

  u = StrictParsed("ftp://h/%2Fetc/motd");  // a leading %2F makes the path absolute
  EXPECT_EQ(u.dir, "/etc");
  EXPECT_EQ(u.name, "motd");

  u = StrictParsed("ftp://h/%2Fmotd");
  EXPECT_EQ(u.dir, "/");
  EXPECT_EQ(u.name, "motd");

  u = StrictParsed("ftp://user:p@ss@h/x");  // the last "@" ends the user part
  EXPECT_EQ(u.password, "p@ss");
  EXPECT_EQ(u.host, "h");
  EXPECT_FALSE(u.secure);

  // ftps://: implicit TLS, on its own port unless one is given.
  u = StrictParsed("FTPS://h/x");
  EXPECT_TRUE(u.secure);
  EXPECT_EQ(u.port, "990");
  EXPECT_EQ(u.name, "x");
  EXPECT_EQ(StrictParsed("ftps://h:2990/").port, "2990");

  u = StrictParsed("ftp://bob@[::1]:2121/f");
  EXPECT_EQ(u.host, "::1");
  EXPECT_EQ(u.port, "2121");
  EXPECT_EQ(StrictParsed("ftp://[2001:db8::7]/").host, "2001:db8::7");
}

TEST(StrictUrl, MalformedOrDangerousUrlsAreRefused) {
  EXPECT_NE(StrictRefused("http://h/x").find("not an ftp:// or ftps:// URL"), std::string::npos);
  EXPECT_NE(StrictRefused("ftp:///x").find("no host"), std::string::npos);
  EXPECT_NE(StrictRefused("ftp://h:0/x").find("bad port"), std::string::npos);
  EXPECT_NE(StrictRefused("ftp://h:65536/x").find("bad port"), std::string::npos);
  EXPECT_NE(StrictRefused("ftp://h:21x/x").find("bad port"), std::string::npos);
  EXPECT_NE(StrictRefused("ftp://h/a%2").find("malformed percent-escape"), std::string::npos);
  EXPECT_NE(StrictRefused("ftp://h/a%zz").find("malformed percent-escape"), std::string::npos);
  // A CR LF would smuggle a second command onto the control connection.
  EXPECT_NE(StrictRefused("ftp://h/a%0D%0ADELE%20b").find("CR, LF or NUL"), std::string::npos);
  EXPECT_NE(StrictRefused("ftp://u%0A:p@h/a").find("CR, LF or NUL"), std::string::npos);
  EXPECT_NE(StrictRefused("ftp://h/a%00b").find("CR, LF or NUL"), std::string::npos);
  EXPECT_NE(StrictRefused("ftp://:pw@h/a").find("empty user"), std::string::npos);
  EXPECT_NE(StrictRefused("ftp://h%2Fx/a").find("bad host"), std::string::npos);
  EXPECT_NE(StrictRefused("ftp://[::1/a").find("bad host"), std::string::npos);
  EXPECT_NE(StrictRefused("ftp://[::1]x/a").find("bad host"), std::string::npos);
  EXPECT_NE(StrictRefused("ftp://[::1;DELE]/a").find("bad host"), std::string::npos);
  EXPECT_NE(StrictRefused("ftp://::1/a").find("bad"), std::string::npos);
}

}  // namespace
