// How much slower than an idle machine this one runs a test's work right now, for the tests that
// bound a time: other work on the machine takes the processors from the servers, and a bound that
// an idle machine meets has to grow by as much.
#pragma once

// The wall time that a thread needs now for each second of its processor's time, with a thread of
// work on every processor: 1 when each has a processor of its own, 2 when other work takes half
// of them. Never below 1. Under a sanitizer it is the same, since the sanitizer slows the work and
// its processor time alike. Takes about a quarter of a second, in which it loads every processor.
double busy_machine_factor();
