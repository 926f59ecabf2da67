// Name resolution for the test programs that resolve configured host names: "localhost"
// becomes 127.0.0.1 and every other name is unknown, so no test or fuzz run ever sends a
// query to the machine's resolver. Defined in the program, these replace the C library's.
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

extern "C" int getaddrinfo(const char* node, const char*, const struct addrinfo* hints,
                           struct addrinfo** result) {
    if (node == nullptr || strcmp(node, "localhost") != 0)
        return EAI_NONAME;
    if (hints != nullptr && hints->ai_family != AF_UNSPEC && hints->ai_family != AF_INET) {
        return EAI_NONAME;
    }
    struct block {
        addrinfo info;
        sockaddr_in address;
    };
    auto* b = static_cast<block*>(calloc(1, sizeof(block)));
    if (b == nullptr)
        return EAI_MEMORY;
    b->address.sin_family = AF_INET;
    b->address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    b->info.ai_family = AF_INET;
    b->info.ai_addrlen = sizeof(sockaddr_in);
    b->info.ai_addr = reinterpret_cast<sockaddr*>(&b->address);
    *result = &b->info;
    return 0;
}

extern "C" void freeaddrinfo(struct addrinfo* result) {
    free(result);
}
