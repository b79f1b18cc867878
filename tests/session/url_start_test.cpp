// The command-line start: program URL [local file], through the login
// window's show handler, against the free-running test server and vsftpd.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <gtest/gtest.h>

#include "controls/status_bar.h"
#include "platform/inifile.h"
#include "tests/ftp_data/vsftpd_peer.h"
#include "tests/session/window_fixture.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;
using vektest::Windows;

std::string Text(QLineEdit* e) { return e->text().toStdString(); }

// Every byte value, line ends of both kinds among them: a text-mode
// transfer would change it.
std::string Payload(std::size_t size) {
  std::string bytes;
  std::uint32_t x = 12345;
  while (bytes.size() < size) {
    x = x * 1103515245u + 12345u;
    bytes += static_cast<char>(x >> 24);
    if (bytes.size() % 97 == 0) bytes += "\r\n";
    if (bytes.size() % 89 == 0) bytes += "\n";
  }
  bytes.resize(size);
  return bytes;
}

std::vector<std::string> Questions(const plat::ScriptedDialogs& d) {
  std::vector<std::string> texts;
  for (const auto& a : d.asked())
    if (a.kind == plat::ScriptedDialogs::Kind::Confirm) texts.push_back(a.text);
  return texts;
}

constexpr const char* kExit = "Transfer Complete. Exit program ? ";
constexpr const char* kResume = "File allready exists, do you whant to resume download ? ";

// HOME and the working folder of one test, put back afterwards.
class Places {
 public:
  Places() {
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    oldCwd_ = fs::current_path().string();
    fs::create_directories(Home());
    fs::create_directories(Start());
    ::setenv("HOME", Home().c_str(), 1);
    fs::current_path(Start());
  }
  ~Places() {
    std::error_code ec;
    fs::current_path(oldCwd_, ec);
    if (oldHome_.empty())
      ::unsetenv("HOME");
    else
      ::setenv("HOME", oldHome_.c_str(), 1);
  }
  std::string Home() const { return folder_.File("home"); }
  // Where the program is started from.
  std::string Start() const { return folder_.File("start"); }

 private:
  testsupport::TempFolder folder_;
  std::string oldHome_;
  std::string oldCwd_;
};

class UrlStart : public ::testing::Test {
 protected:
  Places places;
  testsupport::TempFolder config;
  std::string ini = config.File("rirarar.ini");
};

TEST_F(UrlStart, TheUrlAloneFillsTheFieldsUnderUntitledAndConnectsNowhere) {
  {
    plat::IniFile file(ini);
    file.WriteString("Profiles", "Name0", "SITE");
    file.WriteString("LastUsed", "Profile", "0");
    file.WriteString("SITE", "HostName", "site.example.org");
    file.WriteString("SITE", "InitialDir", "/site");
    file.WriteString("SITE", "InitialLocalDir", places.Start());
  }
  // No arguments: the last used profile, untouched.
  {
    Windows w(ini);
    w.form1->FormShow();
    EXPECT_EQ(Text(w.form1->HostNameEdit), "site.example.org");
    EXPECT_EQ(w.form1->SiteCB->count(), 1);
  }
  // The host only: an anonymous login on port 21 with a generated password.
  {
    Windows w(ini);
    TForm1& f = *w.form1;
    f.Arguments = {"ftp://ftp.example.org"};
    f.FormShow();
    EXPECT_EQ(Text(f.HostNameEdit), "ftp.example.org");
    EXPECT_EQ(Text(f.UserNameEdit), "anonymous");
    EXPECT_EQ(Text(f.PortEdit), "21");
    EXPECT_TRUE(std::regex_match(Text(f.PasswordEdit), std::regex("[a-t]{2}@[a-t]{3}\\.com"))) << Text(f.PasswordEdit);
    EXPECT_EQ(Text(f.InitialDirEdit), "");
    EXPECT_EQ(f.SiteCB->currentText().toStdString(), "UNTITLED");
    EXPECT_EQ(f.SiteCB->count(), 2);
    // The profile's other settings stay; nothing is sent anywhere.
    EXPECT_EQ(Text(f.InitialLocalDirEdit), places.Start());
    EXPECT_TRUE(f.PassiveCB->isChecked());
    EXPECT_FALSE(f.FtpClient1->IsConnected());
    EXPECT_EQ(Windows::CountStarting(Windows::Lines(f.Memo1), "Connecting to"), 0);
    EXPECT_TRUE(w.dialogs.asked().empty());
  }
  // A login, port 2121, two directories and a file; an "UNTITLED" already in
  // the list is selected, not added again, and its stored fields stay unread.
  {
    plat::IniFile file(ini);
    file.WriteString("Profiles", "Name1", "UNTITLED");
    file.WriteString("LastUsed", "Profile", "0");
    file.WriteString("UNTITLED", "HostName", "stale.example.org");
    file.WriteString("UNTITLED", "UserName", "stale");
  }
  {
    Windows w(ini);
    TForm1& f = *w.form1;
    ASSERT_EQ(f.SiteCB->count(), 2);
    f.Arguments = {"ftp://bob:s3cret@ftp.example.org:2121/pub/linux/notes-1.2.txt"};
    f.FormShow();
    EXPECT_EQ(Text(f.HostNameEdit), "ftp.example.org");
    EXPECT_EQ(Text(f.UserNameEdit), "bob");
    EXPECT_EQ(Text(f.PasswordEdit), "s3cret");
    EXPECT_EQ(Text(f.PortEdit), "2121");
    EXPECT_EQ(Text(f.InitialDirEdit), "/pub/linux");
    EXPECT_EQ(f.Url.UrlFile, "notes-1.2.txt");
    EXPECT_EQ(f.SiteCB->count(), 2);
    EXPECT_EQ(f.SiteCB->currentText().toStdString(), "UNTITLED");
  }
  // ftps://: implicit TLS, on port 990 unless the URL names one.
  for (const auto& [url, port] : {std::pair<std::string, std::string>{"ftps://ftp.example.org/pub/", "990"},
                                  {"FTPS://bob:pw@ftp.example.org:2990/a.txt", "2990"}}) {
    Windows w(ini);
    TForm1& f = *w.form1;
    f.Arguments = {url};
    f.FormShow();
    EXPECT_EQ(f.EncryptionCB->currentIndex(), session::encImplicit) << url;
    EXPECT_EQ(Text(f.PortEdit), port) << url;
    EXPECT_EQ(Text(f.HostNameEdit), "ftp.example.org") << url;
  }
}

// The free-running server with a login and passive data connections.
class UrlDownload : public UrlStart {
 protected:
  testsupport::TempFolder served;
  std::string payload = Payload(70000);
  std::unique_ptr<vektest::FtpTestServer> server;
  vektest::ServedData data;

  void SetUp() override {
    fs::create_directories(fs::path(served.Path()) / "pub/data");
    WriteFile(served.File("pub/data/file.bin"), payload);
    vektest::FtpServeOptions options;
    options.root = served.Path();
    options.user = "user";
    options.password = "secret";
    server = std::make_unique<vektest::FtpTestServer>(options);
    data.Install(*server);
  }
  std::string Url(const std::string& path, const std::string& login = "user:secret") const {
    return "ftp://" + login + "@127.0.0.1:" + server->PortText() + path;
  }
  std::vector<std::string> Commands() const { return server->Commands(); }
  int Count(const std::string& verb) const {
    int n = 0;
    for (const std::string& c : server->Commands()) n += c.rfind(verb, 0) == 0 ? 1 : 0;
    return n;
  }
};

TEST_F(UrlDownload, DownloadsToTheGivenPathInPassiveBinaryModeThenNoStaysAndYesQuits) {
  fs::create_directories(places.Start() + "/got");
  const std::string out = places.Start() + "/got/out.bin";
  {
    Windows w(ini);
    TForm1& f = *w.form1;
    // Relative to where the program started, though Connect makes the
    // profile's local folder (the home folder) current.
    f.Arguments = {Url("/pub/data/file.bin"), "got/out.bin"};
    w.dialogs.AnswerConfirm(false);
    f.show();  // the show handler runs the start
    EXPECT_TRUE(ReadFile(out) == payload) << out;
    EXPECT_FALSE(fs::exists(places.Home() + "/got"));
    EXPECT_EQ(Questions(w.dialogs), std::vector<std::string>{kExit});
    EXPECT_TRUE(w.dialogs.Messages().empty()) << w.dialogs.Messages()[0];

    const auto commands = Commands();
    const auto retr = std::find(commands.begin(), commands.end(), "RETR /pub/data/file.bin");
    ASSERT_NE(retr, commands.end());
    EXPECT_EQ(Count("PORT"), 0);
    EXPECT_EQ(*(retr - 1), "PASV");
    EXPECT_NE(std::find(commands.begin(), retr, "SIZE /pub/data/file.bin"), retr);
    // The listing after login switched to text; the file comes as binary.
    const auto type = std::find_if(std::make_reverse_iterator(retr), commands.rend(),
                                   [](const std::string& c) { return c.rfind("TYPE", 0) == 0; });
    ASSERT_NE(type, commands.rend());
    EXPECT_EQ(*type, "TYPE I");

    // No: the program stays, connected.
    EXPECT_EQ(w.terminations, 0);
    EXPECT_EQ(Count("QUIT"), 0);
    EXPECT_TRUE(transfer::Session().Connected);
    EXPECT_FALSE(f.TransferActive);
    EXPECT_TRUE(w.transferForm->isVisible());
    EXPECT_EQ(w.transferForm->StatusBar1->PanelText(1), "Connected");
    EXPECT_EQ(f.SiteCB->currentText().toStdString(), "UNTITLED");
  }
  // Again, the file there: resume refused, nothing fetched; Yes to the exit
  // question quits the session and ends the program, which writes the list.
  WriteFile(out, "mine");
  {
    Windows w(ini);
    TForm1& f = *w.form1;
    f.Arguments = {Url("/pub/data/file.bin"), out};
    w.dialogs.AnswerConfirm(false);
    w.dialogs.AnswerConfirm(true);
    const int retrBefore = Count("RETR");
    f.FormShow();
    EXPECT_EQ(Questions(w.dialogs), (std::vector<std::string>{kResume, kExit}));
    EXPECT_EQ(Count("RETR"), retrBefore);
    EXPECT_EQ(ReadFile(out), "mine");
    EXPECT_EQ(w.terminations, 1);
    EXPECT_EQ(Commands().back(), "QUIT");
  }
  plat::IniFile file(ini);
  EXPECT_EQ(file.ReadString("Profiles", "Name0", ""), "UNTITLED");
  EXPECT_EQ(file.ReadString("LastUsed", "Profile", ""), "0");
  EXPECT_EQ(file.ReadString("UNTITLED", "HostName", ""), "127.0.0.1");
  EXPECT_EQ(file.ReadString("UNTITLED", "Port", ""), server->PortText());
  EXPECT_EQ(file.ReadString("UNTITLED", "UserName", ""), "user");
}

TEST_F(UrlDownload, WhereTheFileLandsByTheSecondArgument) {
  // A file name alone: the download folder, made when missing.
  ASSERT_FALSE(fs::exists(places.Home() + "/Downloads"));
  {
    Windows w(ini);
    w.form1->Arguments = {Url("/pub/data/file.bin"), "out.bin"};
    w.form1->FormShow();
    EXPECT_TRUE(ReadFile(places.Home() + "/Downloads/out.bin") == payload) << places.Home() + "/Downloads/out.bin";
    EXPECT_EQ(w.form1->LocalDir, "");
    EXPECT_EQ(w.form1->LocalName, "out.bin");
  }
  // A folder (a bare name would be a file name): the URL's file name in it.
  fs::create_directories(places.Start() + "/into");
  fs::current_path(places.Start());  // as a new start of the program
  {
    Windows w(ini);
    w.form1->Arguments = {Url("/pub/data/file.bin"), "./into"};
    w.form1->FormShow();
    EXPECT_TRUE(ReadFile(places.Start() + "/into/file.bin") == payload);
    EXPECT_EQ(Questions(w.dialogs), std::vector<std::string>{kExit});
  }
  // A URL name that would leave that folder, or none at all: refused before
  // anything is fetched, and the program stays.
  for (const std::string& path : {std::string("/pub/.."), std::string("/pub/")}) {
    fs::current_path(places.Start());
    Windows w(ini);
    w.dialogs.AnswerConfirm(true);
    const int retrBefore = Count("RETR");
    w.form1->Arguments = {Url(path), "into/"};
    w.form1->FormShow();
    EXPECT_EQ(w.dialogs.Messages(), std::vector<std::string>{"Error getting file. "}) << path;
    EXPECT_TRUE(Questions(w.dialogs).empty()) << path;
    EXPECT_EQ(w.terminations, 0);
    EXPECT_EQ(Count("RETR"), retrBefore) << path;
    EXPECT_EQ(w.transferForm->StatusBar1->PanelText(1), "Connected");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(places.Start()), fs::directory_iterator()), 1);
}

TEST_F(UrlDownload, FailuresAreShownLeaveNoFileAndTheExitQuestionSaysWhy) {
  // The server breaks off halfway.
  auto half = data.data;
  const std::string bytes = payload;
  server->AddCommand("RETR", [half, bytes](vektest::FtpServerSession& s, const std::string&) {
    s.Reply("150 Opening BINARY mode data connection.");
    if (!half->Open()) return s.Reply("425 Can't open data connection.");
    half->Send(bytes.substr(0, bytes.size() / 2));
    half->Close();
    s.Reply("426 Connection closed; transfer aborted.");
  });
  const std::string out = places.Start() + "/out.bin";
  {
    Windows w(ini);
    w.form1->Arguments = {Url("/pub/data/file.bin"), out};
    w.form1->FormShow();
    EXPECT_FALSE(fs::exists(out));
    ASSERT_EQ(w.dialogs.Messages().size(), 1u);
    EXPECT_EQ(w.dialogs.Messages()[0].rfind("Error: 426", 0), 0u) << w.dialogs.Messages()[0];
    EXPECT_EQ(Questions(w.dialogs),
              std::vector<std::string>{"Transfer failed: 426 Connection closed; transfer aborted. Exit program ? "});
  }
  // A refused login: nothing is fetched or made.
  {
    Windows w(ini);
    w.form1->Arguments = {Url("/pub/data/file.bin", "user:wrong"), out};
    w.form1->FormShow();
    EXPECT_FALSE(fs::exists(out));
    ASSERT_FALSE(w.dialogs.Messages().empty());
    EXPECT_EQ(w.dialogs.Messages()[0], "Error: 530 Login incorrect");
    EXPECT_EQ(Questions(w.dialogs), std::vector<std::string>{"Transfer failed: 530 Login incorrect. Exit program ? "});
    EXPECT_FALSE(transfer::Session().Connected);
  }
}

TEST(UrlStartVsftpd, ResumesAPartialFileAndADirectoryUrlFailsCleanly) {
  vektest::VsftpdPeer peer;
  std::string error;
  if (!peer.Start(error)) GTEST_SKIP() << error;
  const std::string payload = Payload(300000);
  fs::create_directories(peer.Root() / "dir1" / "dir2");
  WriteFile((peer.Root() / "dir1" / "dir2" / "data.bin").string(), payload);
  Places places;
  testsupport::TempFolder config;
  const std::string ini = config.File("rirarar.ini");
  const std::string out = places.Start() + "/out.bin";
  const std::string url = "ftp://anonymous:guest@127.0.0.1:" + std::to_string(peer.Port()) + "/dir1/dir2/data.bin";

  // Half the file is here already: resumed to the byte.
  WriteFile(out, payload.substr(0, 100000));
  {
    Windows w(ini);
    w.form1->Arguments = {url, out};
    w.dialogs.AnswerConfirm(true);
    w.form1->FormShow();
    EXPECT_EQ(Questions(w.dialogs), (std::vector<std::string>{kResume, kExit}));
    EXPECT_TRUE(w.dialogs.Messages().empty()) << w.dialogs.Messages()[0];
    EXPECT_EQ(Text(w.form1->InitialDirEdit), "/dir1/dir2");
    const auto lines = Windows::Lines(w.form1->Memo1);
    EXPECT_EQ(Windows::CountStarting(lines, "> REST 100000"), 1);
    EXPECT_GT(Windows::CountStarting(lines, "> PASV"), 0);
    EXPECT_EQ(Windows::CountStarting(lines, "> PORT"), 0);
  }
  EXPECT_TRUE(ReadFile(out) == payload) << out;

  // A URL naming a directory (anonymous, with a port): the server's
  // refusals, no file left behind.
  fs::remove(out);
  {
    Windows w(ini);
    w.form1->Arguments = {"ftp://127.0.0.1:" + std::to_string(peer.Port()) + "/dir1/", out};
    w.form1->FormShow();
    EXPECT_TRUE(transfer::Session().Connected);
    EXPECT_EQ(Text(w.form1->InitialDirEdit), "/dir1/");
    EXPECT_FALSE(fs::exists(out));
    const auto messages = w.dialogs.Messages();
    ASSERT_FALSE(messages.empty());
    for (const std::string& m : messages) EXPECT_EQ(m.rfind("Error: 550", 0), 0u) << m;
    const auto questions = Questions(w.dialogs);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].rfind("Transfer failed: 550", 0), 0u) << questions[0];
  }
}

}  // namespace
