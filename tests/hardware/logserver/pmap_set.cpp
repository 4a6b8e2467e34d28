// Lists program 28000240 version 1 on UDP 10240 with the local port mapper.
#include <netinet/in.h>
#include <rpc/rpc.h>

int main() {
  pmap_unset(28000240, 1);
  return pmap_set(28000240, 1, IPPROTO_UDP, 10240) ? 0 : 1;
}
