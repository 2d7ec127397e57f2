#include "host/service_process.hpp"

int main(int argc, char** argv) { return qm::host::process_main(argc, argv); }
