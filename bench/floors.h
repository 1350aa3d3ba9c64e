// What no registry on this machine can do faster.
#pragma once

#include <memory>

#include "platform/descriptor.h"
#include "support/files.h"
#include "support/process.h"

// A request's bytes to another process over a local socket, and a reply's bytes back.
class RoundTrip {
 public:
  RoundTrip();  // forks: to be made before any thread
  void operator()() const;

 private:
  Descriptor socket_;
  std::unique_ptr<Process> echo_;
};

// One 4 KiB write into a file that has the room already, and its fdatasync.
class DurableWrite {
 public:
  DurableWrite();
  void operator()();

 private:
  TempDir directory_;
  Descriptor file_;
  size_t next_page_ = 0;
};

struct Floors {
  RoundTrip round_trip;
  DurableWrite durable_write;
};
