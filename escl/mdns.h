// Announces the served scanners over mDNS as _uscan._tcp through the Avahi daemon. Without
// a daemon nothing is announced and the server serves all the same; a daemon that starts
// later is used when it comes.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quorvel::escl {

struct Announcement {
    std::string name;  // the service's instance name
    int port = 0;
    std::vector<std::string> txt;  // key=value
};

class Announcer {
public:
    explicit Announcer(std::vector<Announcement> services);
    ~Announcer();
    Announcer(const Announcer&) = delete;
    Announcer& operator=(const Announcer&) = delete;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace quorvel::escl
