// The server's jobs in this process, on the emulated scanner through libsane, with the
// clock given by the test: a job nobody asks for is cancelled and releases the scanner,
// ended jobs are forgotten, and a page not yet scanned is "not ready", not an end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "escl/scanner_service.h"
#include "sane_fixture.h"

namespace quorvel::escl {
namespace {

using namespace std::chrono_literals;

class Jobs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static sane::testing::SaneFolder folder("escl-jobs");
        folder.quorvel_conf({"emulator", "option feeder chart,chart"});
        ::setenv("SANE_CONFIG_DIR", folder.conf().c_str(), 1);
        sane_ = new Sane;
        scanners_ = sane_->discover({});
    }
    static void TearDownTestSuite() {
        delete sane_;
        sane_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(scanners_.size(), 1u) << "the emulated scanner through libsane"; }

    static ScanSettings whole_page_at(int dpi) {
        ScanSettings s;
        s.x_resolution = s.y_resolution = dpi;
        s.format = DocumentFormat::png;
        return s;
    }
    static ScanSettings two_by_one_inches() {
        ScanSettings s = whole_page_at(150);
        s.region = Region{0, 0, 600, 300};
        return s;
    }
    static bool ends(const std::shared_ptr<Job>& job) {
        for (int i = 0; i < 6000 && !job->finished(); ++i) std::this_thread::sleep_for(10ms);
        return job->finished();
    }
    static std::string uuid_of(const ScannerService::Created& c) { return c.location_or_reason.substr(15); }

    static inline Sane* sane_ = nullptr;
    static inline std::vector<ScannerInfo> scanners_;
};

TEST_F(Jobs, AnAbandonedJobIsCancelledAndTheScannerFreed) {
    ScannerService service(scanners_[0], "/eSCL", JobLimits{10s, 8});
    const Clock::time_point t0 = Clock::now();
    const ScannerService::Created big = service.create_job(whole_page_at(1200), t0);
    ASSERT_EQ(big.http_status, 201) << big.location_or_reason;
    EXPECT_EQ(service.create_job(two_by_one_inches(), t0).http_status, 503);
    const std::shared_ptr<Job> job = service.find(uuid_of(big));
    ASSERT_NE(job, nullptr);

    service.expire(t0 + 9s);  // asked for too recently
    EXPECT_EQ(job->info().state, JobState::processing);
    service.expire(t0 + 11s);
    ASSERT_TRUE(ends(job));
    EXPECT_EQ(job->info().state, JobState::canceled);
    std::string page;
    EXPECT_EQ(job->next_document(page, 0ms, t0 + 11s), Job::Next::none);

    // Forgotten once it has been idle for the expiry; the scanner scans the next job.
    service.expire(t0 + 20s);
    EXPECT_NE(service.find(uuid_of(big)), nullptr);  // seen at 11 s
    service.expire(t0 + 22s);
    EXPECT_EQ(service.find(uuid_of(big)), nullptr);
    const ScannerService::Created next = service.create_job(two_by_one_inches(), t0 + 22s);
    ASSERT_EQ(next.http_status, 201);
    EXPECT_EQ(service.find(uuid_of(next))->next_document(page, 60s, t0 + 22s), Job::Next::document);
    EXPECT_EQ(page.substr(1, 3), "PNG");
}

TEST_F(Jobs, APageStillScanningIsNotReadyAndOnlyTheNewestEndedJobsAreKept) {
    ScannerService service(scanners_[0], "/eSCL", JobLimits{300s, 2});
    const Clock::time_point t0 = Clock::now();
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        const ScannerService::Created c = service.create_job(two_by_one_inches(), t0);
        ASSERT_EQ(c.http_status, 201);
        ids.push_back(uuid_of(c));
        const std::shared_ptr<Job> job = service.find(ids.back());
        std::string page;
        if (i == 0) {
            EXPECT_EQ(job->next_document(page, 0ms, t0), Job::Next::not_ready);
        }
        EXPECT_EQ(job->next_document(page, 60s, t0), Job::Next::document);
        EXPECT_EQ(job->next_document(page, 60s, t0), Job::Next::none);  // the glass has one page
        ASSERT_TRUE(ends(job));
        EXPECT_EQ(job->info().images_completed, 1);
    }
    service.expire(t0 + 1s);
    EXPECT_EQ(service.find(ids[0]), nullptr);
    EXPECT_NE(service.find(ids[1]), nullptr);
    EXPECT_NE(service.find(ids[2]), nullptr);
    const ScannerService::Status status = service.status();
    ASSERT_EQ(status.jobs.size(), 2u);
    EXPECT_EQ(status.jobs[0].uuid, ids[2]);  // newest first
    EXPECT_FALSE(status.busy);
}

}  // namespace
}  // namespace quorvel::escl
