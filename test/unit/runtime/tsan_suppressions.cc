// Races ThreadSanitizer reports inside glog and libc rather than in our code:
// - glibc's tzset runs under a libc-internal lock that ThreadSanitizer cannot see; glog reaches it from
//   every thread that logs;
// - at exit glog destroys its log lock while idle pool workers (detached, alive until the process ends)
//   that logged earlier still exist.
extern "C" const char* __tsan_default_suppressions() {
    return "race:tzset_internal\n"
           "race:google::LogMessage::Flush\n";
}
