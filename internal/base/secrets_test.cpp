#include "internal/base/secrets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

struct Case {
  std::string in, want;
};

template <size_t N>
void expectMasked(const Case (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redactCmdSecrets(c.in), c.want);
  }
}

TEST(RedactCmdSecrets, KeyedValues) {
  const Case kCases[] = {
      {"ls -la", "ls -la"},
      {"curl -H 'Authorization: Bearer abc.def' x", "curl -H 'Authorization: Bearer ***' x"},
      {"authorization:bearer   tok123 rest", "authorization:bearer   *** rest"},
      {"bearer xyz", "bearer ***"},
      {"tool --password=x", "tool --password=***"},
      {"mysql --password hunter2 db", "mysql --password *** db"},
      {"PASSWORD=Sup3r", "PASSWORD=***"},
      {"passwd: abc", "passwd: ***"},
      {"pwd secretword next", "pwd *** next"},
      {R"(token: "a b c" tail)", R"(token: *** tail)"},
      {"secret='x y'", "secret=***"},
      {"api_key=K1 api-key=K2 apikey=K3 ApiKey:K4", "api_key=*** api-key=*** apikey=*** ApiKey:***"},
      {"servicepin=1234", "servicepin=***"},
      // the value ends at &, ; and quotes
      {"url?token=abc&x=1", "url?token=***&x=1"},
      {"password=abc;echo done", "password=***;echo done"},
      // (the shell would take what follows an unclosed quote as part of the value)
      {"password=abc\"def", "password=***"},
      // white space in RE2's sense (tab, line feed) separates too
      {"token\tv1\npassword\nv2", "token\t***\npassword\n***"},
      {"a password=1 b token=2", "a password=*** b token=***"},
      // keys need a separator and a value
      {"password", "password"},
      {"echo token=", "echo token="},
      // a byte that is not UTF-8 is part of the value, not its end
      {"password=ab\377cd x", "password=*** x"},
      {"pwd пароль1 next", "pwd *** next"},
  };
  expectMasked(kCases);
}

// What each tool's own spelling of a password looks like, masked.
TEST(RedactCmdSecrets, ToolsAndShellForms) {
  const Case kCases[] = {
      // mysql: only attached, quoted or not, through a path and in the family's other tools
      {"mysql -uroot -phunter2 db", "mysql -uroot -p*** db"},
      {"mysql -p'pa ss' -e 'select 1'", "mysql -p*** -e 'select 1'"},
      {R"(/usr/bin/mysqldump -p"x y" db > d.sql)", R"(/usr/bin/mysqldump -p*** db > d.sql)"},
      {"mysql -p db", "mysql -p db"},  // prompts; "db" is the database
      {"mysql --password=x", "mysql --password=***"},
      {"mysql --password x db", "mysql --password *** db"},
      {"sshpass -p pass ssh u@h", "sshpass -p *** ssh u@h"},
      {"sshpass -ppass ssh u@h", "sshpass -p*** ssh u@h"},
      {"curl -u user:pass https://h/", "curl -u user:*** https://h/"},
      {"curl --user 'user:p w' https://h/", "curl --user 'user:***' https://h/"},
      {"curl -uuser:pass https://h/", "curl -uuser:*** https://h/"},
      {"curl -u user https://h/", "curl -u user https://h/"},  // curl asks for the password
      {"smbclient //srv/share -U admin%Pa55", "smbclient //srv/share -U admin%***"},
      {"lftp -u bob,Pa55 ftp.example", "lftp -u bob,*** ftp.example"},
      {"redis-cli -a Pa55 ping", "redis-cli -a *** ping"},
      {"ldapsearch -x -D cn=admin -w Pa55 -b dc=x", "ldapsearch -x -D cn=admin -w *** -b dc=x"},
      {"sqlcmd -S db -U sa -P Pa55", "sqlcmd -S db -U sa -P ***"},
      {"zip -P Pa55 a.zip f", "zip -P *** a.zip f"},
      {"7z x a.7z -pPa55", "7z x a.7z -p***"},
      {"openssl rsa -in k.pem -passin pass:Pa55 -passout 'pass:x y'",
       "openssl rsa -in k.pem -passin pass:*** -passout 'pass:***'"},
      {"openssl rsa -in k.pem -passin env:VAR", "openssl rsa -in k.pem -passin env:VAR"},
      // URL user info, any scheme; the last "@" ends it
      {"git clone https://user:tok@github.com/o/r.git", "git clone https://user:***@github.com/o/r.git"},
      {"psql postgresql://u:pass@h/db", "psql postgresql://u:***@h/db"},
      {"psql 'postgres://u:p@ss@h:5432/db?sslmode=require'", "psql 'postgres://u:***@h:5432/db?sslmode=require'"},
      {"redis-cli -u redis://:pw@h:6379", "redis-cli -u redis://:***@h:6379"},
      // authorization headers of every scheme
      {"curl -H 'Authorization: Basic dXNlcjpwYXNz' https://h/", "curl -H 'Authorization: Basic ***' https://h/"},
      {"curl -H \"Proxy-Authorization: Token abc\" h", "curl -H \"Proxy-Authorization: Token ***\" h"},
      {"curl -H 'Authorization: abc' h", "curl -H 'Authorization: ***' h"},
      // a password for a program that reads it from its input
      {"echo pass | sudo -S apt update", "echo *** | sudo -S apt update"},
      {"echo -n 'pa ss' | sudo -kS whoami", "echo -n *** | sudo -kS whoami"},
      {"printf '%s\\n' pass | sudo --stdin -u root id", "printf *** *** | sudo --stdin -u root id"},
      {"sudo -S whoami <<< 'pass'", "sudo -S whoami <<< ***"},
      {"echo u:pass | chpasswd", "echo *** | chpasswd"},
      {"echo tok | docker login -u me --password-stdin", "echo *** | docker login -u me --password-stdin"},
      // secret-looking environment assignments, also exported or passed on
      {"AWS_SECRET_ACCESS_KEY=abc/def aws s3 ls", "AWS_SECRET_ACCESS_KEY=*** aws s3 ls"},
      {"export GITHUB_TOKEN='ghp x'", "export GITHUB_TOKEN=***"},
      {"PGPASSWORD=pw psql -h h", "PGPASSWORD=*** psql -h h"},
      {"DB_PASS=pw MYSQL_PWD=pw2 ./run", "DB_PASS=*** MYSQL_PWD=*** ./run"},
      {"docker run -e SSHPASS=pw -e API_KEY=k img", "docker run -e SSHPASS=*** -e API_KEY=*** img"},
      // inside a command text that another command runs
      {"sh -c 'echo pass | sudo -S ls'", "sh -c 'echo *** | sudo -S ls'"},
      {"ssh host \"mysql -phunter2 -e 'show databases'\"", "ssh host \"mysql -p*** -e 'show databases'\""},
      // several forms in one line, separated by operators
      {"mysql -pa && curl -u u:b h; X_TOKEN=c cmd", "mysql -p*** && curl -u u:*** h; X_TOKEN=*** cmd"},
  };
  expectMasked(kCases);
}

// Ordinary commands stay readable: the options that are secrets for some tools mean something
// else for the others.
TEST(RedactCmdSecrets, OrdinaryCommandsStayAsTheyAre) {
  const std::string kCommands[] = {
      "ls -p /tmp",
      "cp -u a b",
      "mkdir -p /x/y && cd /x/y",
      "ssh -p 2222 user@host",
      "scp -P 2222 f host:dir/",
      "sudo -u www-data ls",
      "echo hello | sudo tee /etc/motd",
      "echo hello | grep h",
      "ps -u root -o pid,cmd",
      "sort -u file | uniq -c",
      "docker run -p 8080:80 -e MODE=prod img",
      "mysql -h db -u root -P 3306 shop",
      "curl -s -o out https://example.com/a:b/c?page=2",
      "curl https://example.com:8443/path",
      "git clone git@github.com:org/repo.git",
      "psql postgresql://user@host/db",
      "git log -p -- src/",
      "netstat -tulpn | grep 22",
      "export PATH=/usr/local/bin:$PATH",
      "PYTHONPATH=. python3 -c 'print(1)'",
      "unzip -l a.zip",
      "7z l a.7z",
      "openssl x509 -in cert.pem -noout -text",
      "rsync -avP src/ host:dst/",
      "grep -r password_reset . 2>&1 | head",
      "tar -xzf a.tgz -C /opt",
      "kill -9 1234",
  };
  for (const auto& c : kCommands) {
    SCOPED_TRACE(c);
    EXPECT_EQ(redactCmdSecrets(c), c);
  }
}

TEST(BoundRedacted, OnlyWhatIsShownIsMaskedAndNoSecretShowsInPart) {
  // Short: the same as masking then cutting.
  EXPECT_EQ(boundRedacted("mysql -phunter2 db"), "mysql -p*** db");
  // A secret across the cut, in a command far longer than what is shown.
  const std::string head(kShownTextCap - 12, 'x');
  const std::string value(40, 's');
  const std::string cmd = head + " --password=" + value + " " + std::string(12 << 20, 'y');
  const std::string shown = boundRedacted(cmd);
  EXPECT_EQ(shown.find("sss"), std::string::npos);
  EXPECT_TRUE(shown.starts_with(head + " --password=")) << shown.substr(kShownTextCap - 20, 40);
  EXPECT_TRUE(shown.ends_with("(обрезано, " + std::to_string(cmd.size()) + " байт)"));
  EXPECT_LE(shown.size(), kShownTextCap + 64);
  // A masked prefix shorter than the cap still says the original was cut.
  const std::string many = [] {
    std::string s;
    while (s.size() < (1 << 20)) s += "TOKEN=" + std::string(60, 'v') + " ";
    return s;
  }();
  const std::string masked = boundRedacted(many);
  EXPECT_TRUE(masked.starts_with("TOKEN=*** TOKEN=***"));
  EXPECT_EQ(masked.find("vvv"), std::string::npos);
  EXPECT_TRUE(masked.ends_with("(обрезано, " + std::to_string(many.size()) + " байт)"));
}

TEST(RedactURLs, QueriesCutAndPasswordsMasked) {
  const std::pair<std::string, std::string> kCases[] = {
      {"dial wss://h/p?elevate_secret=x: refused", "dial wss://h/p?… refused"},
      {"get \"ws://h/?a=1\" failed", "get \"ws://h/?…\" failed"},
      {"no query here", "no query here"},
      {"dial wss://u:pw@h/p?a=1 failed", "dial wss://u:***@h/p?… failed"},
  };
  for (const auto& [in, want] : kCases) EXPECT_EQ(redactURLs(in), want) << in;
}

TEST(SecretRegistry, MasksEveryOccurrenceAndSpelling) {
  SecretRegistry r;
  r.add("a&b=c d");  // in a URL query: a%26b%3Dc+d
  r.add("123456");
  r.add("abc");  // too short to be told from ordinary text
  EXPECT_EQ(r.mask("HTTP 403: bad elevate_secret=a%26b%3Dc+d for 123456, again 123456"),
            "HTTP 403: bad elevate_secret=*** for ***, again ***");
  EXPECT_EQ(r.mask("raw a&b=c d; abc stays"), "raw ***; abc stays");
  EXPECT_TRUE(r.appearsIn("x123456x"));
  EXPECT_FALSE(r.appearsIn("12345"));
  // Overlapping values become one mask.
  r.add("3456789");
  EXPECT_EQ(r.mask("0123456789"), "0***");
}

TEST(SecretRegistry, KeepsTheMostRecentValues) {
  SecretRegistry r;
  r.add("first-secret");
  for (size_t i = 0; i < SecretRegistry::kMaxValues; ++i) r.add("value-" + std::to_string(i));
  EXPECT_EQ(r.mask("first-secret"), "first-secret");
  EXPECT_EQ(r.mask("value-63"), "***");
  // Adding a known value again makes it recent: it survives the next additions.
  r.add("value-0");
  r.add("one-more");
  EXPECT_EQ(r.mask("value-0 value-1"), "*** value-1");
}

// Sinks on many threads mask while the session adds new values: each mask sees a whole set.
TEST(SecretRegistry, AddAndMaskFromManyThreads) {
  SecretRegistry r;
  r.add("always-here");
  std::atomic<bool> stop{false};
  std::vector<std::thread> maskers;
  std::atomic<int> leaks{0};
  for (int t = 0; t < 4; ++t) {
    maskers.emplace_back([&] {
      while (!stop.load()) {
        if (r.mask("x always-here y").find("always-here") != std::string::npos) ++leaks;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) r.add("s-" + std::to_string(i % 50));
  stop = true;
  for (auto& t : maskers) t.join();
  EXPECT_EQ(leaks.load(), 0);
  EXPECT_EQ(r.mask("s-49"), "***");
}

}  // namespace
}  // namespace base
