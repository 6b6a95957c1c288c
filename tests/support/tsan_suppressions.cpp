// Linked into every test program of the ThreadSanitizer tree.
//
// libstdc++ 12's atomic<shared_ptr> guards its pointer with a spin-lock bit that load() releases
// with a relaxed store, so ThreadSanitizer sees no order between a load's read of the pointer and
// the next store's (swap's) write of it, although the lock's read-modify-write chain orders them on
// every real machine. Only those library frames are excused; a race in our own code still fails.
extern "C" const char* __tsan_default_suppressions() {
    return "race:std::_Sp_atomic<std::shared_ptr<vantor::HidHandle> >::load\n"
           "race:std::_Sp_atomic<std::shared_ptr<vantor::HidHandle> >::swap\n";
}
