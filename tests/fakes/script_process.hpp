// fakes/script_process.hpp: a Python stand-in of tests/fakes run by
// /usr/bin/python3 (Debian's, which sees Debian's modules) as a child that
// prints "READY <port>" once it accepts connections.
//
// The child gets none of the test's descriptors (an inherited listening
// socket of a stopped stand-in would keep accepting), writes its standard
// error to `log`, and is stopped by SIGTERM (SIGKILL after 5 s) when the
// ScriptProcess is destroyed.
//
//   fakes::ScriptProcess p("tls_proxy.py", {"--target", "8080"}, dir + "/log");
//   if (!p.Ok()) FAIL() << p.Error();
//   use p.Port();
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace fakes {

class ScriptProcess {
 public:
  ScriptProcess(const std::string& script, const std::vector<std::string>& args, const std::string& log);
  ~ScriptProcess();
  ScriptProcess(const ScriptProcess&) = delete;
  ScriptProcess& operator=(const ScriptProcess&) = delete;

  bool Ok() const { return port_ != 0; }
  // Why it did not start: what it printed instead of READY, and its log.
  const std::string& Error() const { return error_; }
  unsigned short Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  std::string error_;
};

}  // namespace fakes
