// devserver: the development patch server and web site. See kUsage in server.cpp.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "base/strings.h"
#include "devserver/server.h"

int main(int argc, char** argv) {
  auto cmd = devserver::ParseArgs(argc, argv, [](const char* name) { return std::getenv(name); });
  if (!cmd) {
    std::cerr << "devserver: " << cmd.error().Message() << "\n\n" << devserver::kUsage;
    return 2;
  }
  if (cmd->help) {
    std::cout << devserver::kUsage;
    return 0;
  }

  // Signals are taken by one thread with sigwait so that Ctrl-C ends the server cleanly
  // instead of killing worker threads mid-response.
  // A shell starts background jobs with SIGINT ignored, and an ignored signal never reaches
  // sigwait, so put the default back first.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  devserver::Server srv(cmd->opts);
  auto port = srv.Bind(cmd->host, cmd->port);
  if (!port) {
    std::cerr << "devserver: " << port.error().Message() << "\n";
    return 1;
  }
  std::string host = cmd->host == "::1" ? "[::1]" : cmd->host;
  std::string base = "http://" + host + ":" + std::to_string(*port) + "/";
  std::cout << "devserver listening on " << base << " (patch server " << base << "patch/, folder "
            << base::Quote(cmd->opts.root) << ", signed requests "
            << (cmd->opts.key.empty() ? "off" : "on") << ")" << std::endl;

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    srv.Stop();
  });
  srv.Run();
  // Run also returns when listening fails; make sure the signal thread ends either way.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return 0;
}
