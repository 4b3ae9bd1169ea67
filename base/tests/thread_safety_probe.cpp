// Built when the build checks the annotated locks: as it stands it must pass
// the analysis, and with KAVRELO_PROBE_UNLOCKED it must fail it.

#include <condition_variable>

#include "uThreadAnnotations.h"

class TProbe {
 public:
  void Put(int Value) {
    TLockGuard guard(FLock);
    PutLocked(Value);
    FChanged.notify_one();
  }
  int Take() {
    TUniqueLock guard(FLock);
    FChanged.wait(guard.Native(), [this]() REQUIRES(FLock) { return FValue != 0; });
    return FValue;
  }
  int Read() {
    TSharedLockGuard guard(FListLock);
    return FList;
  }
#ifdef KAVRELO_PROBE_UNLOCKED
  int ReadUnlocked() { return FValue; }
#endif

 private:
  void PutLocked(int Value) REQUIRES(FLock) { FValue = Value; }

  TMutex FLock;
  std::condition_variable FChanged;
  int FValue GUARDED_BY(FLock) = 0;
  TSharedMutex FListLock;
  int FList GUARDED_BY(FListLock) = 0;
};

int main() {
  TProbe probe;
  probe.Put(1);
  return probe.Take() + probe.Read() - 1;
}
