/*
 * Drives the container code end to end against a fake docker program, comparing the exact command
 * lines it issues and the Chinese messages it returns. Each test scripts the fake with rules
 * (pattern, exit code, stdout, stderr), calls the code, then reads the recorded calls back in
 * order. The port helpers are tested on real loopback sockets, with a counting pacer in place of
 * real waiting. The deployment tests at the end replace the port functions with scripted ones, so
 * they need no free port on the machine.
 */
#include "core/companion/containers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/counting_pacer.h"
#include "tests/support/fake_programs.h"

namespace core_companion_containers_test {

namespace containers = companion::containers;
using Calls = std::vector<std::string>;

constexpr const char* kImage = "pub/we-mp-rss:latest";
// The mirror host joined to kImage by a slash. It must match the host in pinned() and unpinned(),
// or the fake's rules for the mirror commands would not apply.
constexpr const char* kMirror = "mirror.example/pub/we-mp-rss:latest";
constexpr const char* kDigest = "sha256:1111";

// A socket bound (and listening, when asked) on 127.0.0.1.
class Listener {
 public:
  // Port 0 lets the kernel choose a free port. With `listen` false the port is held, but a
  // connection to it is refused.
  explicit Listener(std::uint16_t port = 0, bool listen = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Failure is kept in ok_ instead of being asserted here, because one test uses a Listener just
    // to learn whether a port can be bound.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          (!listen || ::listen(fd_, 4) == 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // getsockname supplies the number the kernel chose; without it a Listener on port 0 would
    // report 0.
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

class ContainersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Real programs are hidden before the fake is installed, so that no test can reach a docker on
    // the host.
    fakes_.hide_real_programs();
    fakes_.install("docker");
  }
  containers::ImageSource pinned() { return {"mirror.example", kDigest}; }
  // An empty digest means the mirror copy cannot be checked, so the mirror is not used at all.
  containers::ImageSource unpinned() { return {"mirror.example", ""}; }

  testing_support::FakePrograms fakes_;
  testing_support::CountingPacer pacer_;
};

// Walks the decision path of ensure_image: a local image ends it, a pinned mirror is tried next,
// and the registry is the last resort. Every mirror failure falls through to the direct pull, so
// only that pull can give the caller an error.
TEST_F(ContainersTest, EnsureImageBranches) {
  const std::string inspect = std::string("docker image inspect ") + kImage;
  const std::string digests =
      std::string("docker image inspect --format {{json .RepoDigests}} ") + kMirror;
  const std::string pull_mirror = std::string("docker pull ") + kMirror;
  const std::string pull = std::string("docker pull ") + kImage;
  const std::string tag = std::string("docker tag ") + kMirror + " " + kImage;
  const std::string rmi = std::string("docker rmi --no-prune ") + kMirror;
  // The listing docker prints for a matching copy, a JSON array holding mirror name, "@" and
  // digest. The mismatch row differs from it in the digest, sha256:2222 against sha256:1111.
  const std::string good_digests = std::string("[\"") + kMirror + "@" + kDigest + "\"]\n";
  struct Row {
    const char* name;
    bool pin;
    // Pattern, exit code, stdout and stderr, in the order FakePrograms::on takes them.
    std::vector<std::tuple<std::string, int, std::string, std::string>> rules;
    Calls calls;
    std::string error;  // empty: success
  } rows[] = {
      {"present", true, {{inspect, 0, "[]", ""}}, {inspect}, ""},
      {"no digest pinned: straight to the registry",
       false,
       {{inspect, 1, "", "No such image"}, {pull, 0, "", ""}},
       {inspect, pull},
       ""},
      {"mirror copy with the pinned digest is tagged",
       true,
       {{inspect, 1, "", ""},
        {pull_mirror, 0, "", ""},
        {digests, 0, good_digests, ""},
        {tag, 0, "", ""}},
       {inspect, pull_mirror, digests, tag},
       ""},
      {"mirror copy with another digest is dropped",
       true,
       {{inspect, 1, "", ""},
        {pull_mirror, 0, "", ""},
        {digests, 0, std::string("[\"") + kMirror + "@sha256:2222\"]", ""},
        {rmi, 0, "", ""},
        {pull, 0, "", ""}},
       {inspect, pull_mirror, digests, rmi, pull},
       ""},
      {"mirror pull fails",
       true,
       {{inspect, 1, "", ""}, {pull_mirror, 1, "", "timeout"}, {pull, 0, "", ""}},
       {inspect, pull_mirror, pull},
       ""},
      {"tag fails",
       true,
       {{inspect, 1, "", ""},
        {pull_mirror, 0, "", ""},
        {digests, 0, good_digests, ""},
        {tag, 1, "", "no"},
        {pull, 0, "", ""}},
       {inspect, pull_mirror, digests, tag, pull},
       ""},
      {"direct pull fails",
       false,
       {{inspect, 1, "", ""}, {pull, 1, "progress\n", "  manifest unknown\r\n"}},
       {inspect, pull},
       std::string("拉取镜像 ") + kImage + " 失败：manifest unknown"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new fake for each row keeps the rules and recorded calls of one row out of the next.
    testing_support::FakePrograms fakes;
    fakes.install("docker");
    for (const auto& [pattern, code, out, err] : row.rules) fakes.on(pattern, code, out, err);
    auto done = containers::ensure_image(kImage, row.pin ? pinned() : unpinned());
    // In the last row stdout holds "progress" and stderr "  manifest unknown\r\n". The message
    // carries just the trimmed stderr, "manifest unknown".
    EXPECT_EQ(done.ok() ? "" : done.error().text(), row.error);
    // The whole list is compared, so an extra command fails the row as surely as a missing one.
    EXPECT_EQ(fakes.joined_calls(), row.calls);
  }
}

// Each image is checked against its own digest: one setting for both had
// rejected every mirror copy of the other image.
TEST(ImageSourceTest, EachImageHasItsOwnDigest) {
  // The service's digest comes first and the bridge's second. Swapped fields would show up in the
  // first two rows.
  const containers::PinnedDigests pinned{"sha256:aaaa", "sha256:bbbb"};
  const struct {
    std::string image;
    std::string digest;
  } rows[] = {
      {containers::wemp_image(), "sha256:aaaa"},
      {std::string(containers::kRssBridgeImage), "sha256:bbbb"},
      {"other/image:latest", ""},
  };
  // An image that is neither of the two known ones still gets the mirror host, but an empty
  // digest, which rules the mirror out for it.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.image);
    const containers::ImageSource source = containers::image_source(row.image, "m.example", pinned);
    EXPECT_EQ(source.mirror_host, "m.example");
    EXPECT_EQ(source.mirror_digest, row.digest);
  }
  EXPECT_EQ(containers::image_source(containers::kRssBridgeImage, "m.example", {"sha256:aaaa", ""})
                .mirror_digest,
            "")
      << "the service's digest never pins the bridge";
}

TEST_F(ContainersTest, EnsureImageWithoutDockerGivesTheStartError) {
  // This second set of fakes has no docker in it, so the command cannot start at all, unlike a
  // docker that runs and exits with an error.
  testing_support::FakePrograms none;
  none.hide_real_programs();
  auto done = containers::ensure_image(kImage, pinned());
  ASSERT_FALSE(done.ok());
  // Just the beginning is compared, since the text after it comes from the failed start.
  EXPECT_EQ(done.error().text().rfind("无法执行 docker：", 0), 0u) << done.error().text();
}

TEST_F(ContainersTest, CleanupRemovesOnlyTheMirrorTag) {
  fakes_.on("docker *", 0);
  containers::cleanup_mirror_image(kImage, pinned());
  containers::cleanup_mirror_image(kImage, unpinned());  // no mirror used: nothing to remove
  // Two cleanups ran but one command is expected. It names the mirror tag, so the image stays
  // available under kImage.
  EXPECT_EQ(fakes_.joined_calls(), Calls{std::string("docker rmi --no-prune ") + kMirror});
}

// The first line with a usable port wins. In the fourth row 70000 does not fit 16 bits and "x1" is
// no number, so the third line gives 8004. A non-zero exit code voids the output even when it
// holds a port.
TEST_F(ContainersTest, HostPortFromThePortListing) {
  struct Row {
    const char* out;
    int code;
    std::optional<std::uint16_t> port;
  } rows[] = {
      {"0.0.0.0:8002\n[::]:8002\n", 0, 8002},
      {"[::]:8002\r\n", 0, 8002},
      {"127.0.0.1:+8003\n", 0, 8003},
      {"0.0.0.0:70000\n0.0.0.0:x1\n127.0.0.1:8004\n", 0, 8004},
      {"", 0, std::nullopt},
      {"0.0.0.0:8002\n", 1, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.out);
    testing_support::FakePrograms fakes;
    fakes.install("docker");
    fakes.on("docker port we-mp-rss 8001", row.code, row.out, row.code ? "no such container" : "");
    EXPECT_EQ(containers::docker_host_port("we-mp-rss", 8001), row.port);
    // Without a mapped port the address falls back to 8001, so callers get a URL in every row.
    EXPECT_EQ(containers::service_base_url_blocking("we-mp-rss", 8001, 8001),
              "http://localhost:" + std::to_string(row.port.value_or(8001)));
  }
}

TEST_F(ContainersTest, FreePortSkipsTakenOnes) {
  // Holds the port the search starts from, which forces it to move on by at least one.
  Listener taken;
  ASSERT_TRUE(taken.ok());
  const std::uint16_t got = containers::find_free_port(taken.port());
  EXPECT_GT(got, taken.port());
  // The starting port counts as a candidate too, so the highest possible answer is start +
  // kFreePortCandidates - 1.
  EXPECT_LT(got, taken.port() + containers::kFreePortCandidates);
  EXPECT_TRUE(Listener(got).ok()) << "the port returned is free";
}

// The port is probed before the first pause, so an open port costs no waiting. A closed one costs
// a one-second pause for each attempt, here three.
TEST_F(ContainersTest, WaitPortOpenCountsItsPauses) {
  Listener open;
  EXPECT_TRUE(containers::wait_port_open(open.port(), 3, pacer_));
  EXPECT_EQ(pacer_.pause_count(), 0u);

  // A port that was just bound and released: its number is valid, and nobody listens on it.
  std::uint16_t closed = 0;
  { closed = Listener(0, false).port(); }
  EXPECT_FALSE(containers::wait_port_open(closed, 3, pacer_));
  EXPECT_EQ(pacer_.pauses(), std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(1)));

  testing_support::CountingPacer later;
  std::unique_ptr<Listener> opened;
  // The count already includes the running pause. The listener opens during the second one, the
  // next probe succeeds, and the total stays at 2 of the 60 allowed.
  later.on_pause([&] {
    if (later.pause_count() == 2) opened = std::make_unique<Listener>(closed);
  });
  EXPECT_TRUE(containers::wait_port_open(closed, 60, later));
  EXPECT_EQ(later.pause_count(), 2u);
}

// The deployment with scripted ports: what runs, in which order, and the message.
class WempDeployTest : public ContainersTest {
 protected:
  // Builds a port probe that answers `free` to the search and `opens` to the wait. It captures the
  // fixture to record the starting port, so it must not outlive the test.
  containers::PortProbe ports(std::uint16_t free, bool opens) {
    return {[this, free](std::uint16_t start) {
              asked_from_ = start;
              return free;
            },
            [opens](std::uint16_t, int attempts) {
              EXPECT_EQ(attempts, containers::kWempWaitAttempts);
              return opens;
            }};
  }
  void image_present() { fakes_.on("docker image inspect *", 0, "[]"); }
  // An empty port stands for no earlier container: docker then exits with 1, which the deployment
  // must take as normal on a first installation.
  void old_container_on(std::optional<std::uint16_t> port) {
    if (port)
      fakes_.on("docker port we-mp-rss 8001", 0,
                "0.0.0.0:" + std::to_string(*port) + "\n[::]:" + std::to_string(*port) + "\n");
    else
      fakes_.on("docker port we-mp-rss 8001", 1, "", "Error: No such container: we-mp-rss\n");
  }
  std::uint16_t asked_from_ = 0;
};

// The failing "docker rm -f" is deliberate: with no old container to remove, the deployment must
// still go on to run the new one.
TEST_F(WempDeployTest, RunsTheContainerOnLoopbackWithFifteenArguments) {
  image_present();
  old_container_on(std::nullopt);
  fakes_.on("docker rm -f we-mp-rss", 1, "", "No such container\n");
  fakes_.on("docker run *", 0, "0123abc\n");
  auto d = containers::deploy_wemp_container(unpinned(), ports(8001, true));
  ASSERT_TRUE(d.ok()) << d.error().text();
  const auto calls = fakes_.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(fakes_.joined_calls()[0].rfind("docker image inspect ", 0), 0u) << "image first";
  EXPECT_EQ(fakes_.joined_calls()[2], "docker rm -f we-mp-rss");
  const Calls run(calls[3].begin() + 1, calls[3].end());
  EXPECT_EQ(run,
            (Calls{"run", "-d", "--name", "we-mp-rss", "-p", "127.0.0.1:8001:8001", "--restart",
                   "unless-stopped", "-e", "GATHER.MODEL=weread_mp", "-e", "GATHER.CONTENT=True",
                   "-v", "we-mp-rss-data:/app/data", containers::wemp_image()}));
  EXPECT_EQ(asked_from_, 8001);
}

// The message depends on the old port, the new port and the wanted 8001. With 8002 before and 8001
// now, the move of 3 subscriptions is reported; with no old port and 8002 now, the message says
// that 8001 was unavailable.
TEST_F(WempDeployTest, FourStatusMessages) {
  const std::string ready = "部署成功，服务已在本机就绪";
  struct Row {
    const char* name;
    std::optional<std::uint16_t> old_port;
    std::uint16_t new_port;
    std::uint64_t rewritten;
    std::string message;
  } rows[] = {
      {"first on 8001", std::nullopt, 8001, 0, ready},
      {"same port", 8001, 8001, 0, ready},
      {"8001 taken", std::nullopt, 8002, 0, ready + "；8001 端口被系统保留，已改用 8002"},
      {"old port moved", 8002, 8001, 3,
       ready + "；端口 8002 不可用，改用 8001 并迁移了 3 个旧订阅"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::FakePrograms fakes;
    fakes.install("docker");
    fakes.on("docker image inspect *", 0, "[]");
    if (row.old_port)
      fakes.on("docker port *", 0, "0.0.0.0:" + std::to_string(*row.old_port) + "\n");
    else
      fakes.on("docker port *", 1, "", "No such container\n");
    fakes.on("docker rm *", 0);
    fakes.on("docker run *", 0);
    auto d = containers::deploy_wemp_container(unpinned(), ports(row.new_port, true));
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_EQ(d->old_port, row.old_port);
    EXPECT_EQ(containers::deployment_message(*d, 8001, row.rewritten), row.message);
  }
}

// The container runs but its port does not open within the wait. That is a success with a
// different message, because the service may need longer to initialise.
TEST_F(WempDeployTest, SlowServiceIsStillASuccess) {
  image_present();
  old_container_on(std::nullopt);
  fakes_.on("docker rm *", 0);
  fakes_.on("docker run *", 0);
  auto d = containers::deploy_wemp_container(unpinned(), ports(8001, false));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->message, "容器已启动，服务正在初始化（约半分钟），请稍候再点「获取二维码」");
}

// The image is secured before the old container is touched, so a failed download leaves the user
// with a working service.
TEST_F(WempDeployTest, FailedPullLeavesTheOldContainerAlone) {
  fakes_.on("docker image inspect *", 1, "", "No such image");
  fakes_.on("docker pull *", 1, "", "network unreachable\n");
  auto d = containers::deploy_wemp_container(unpinned(), ports(8001, true));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text(),
            "拉取镜像 " + containers::wemp_image() + " 失败：network unreachable");
  for (const auto& call : fakes_.joined_calls())
    EXPECT_EQ(call.find("docker rm"), std::string::npos);
}

TEST_F(WempDeployTest, FailedRunGivesDockersWords) {
  image_present();
  old_container_on(std::nullopt);
  fakes_.on("docker rm *", 0);
  // The final message joins a fixed prefix to docker's stderr without its newline, so the user
  // sees the real cause.
  fakes_.on("docker run *", 125, "", "docker: port is already allocated.\n");
  auto d = containers::deploy_wemp_container(unpinned(), ports(8001, true));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text(), "容器启动失败：docker: port is already allocated.");
}

}  // namespace core_companion_containers_test
