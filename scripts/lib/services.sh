# Real components the tests run against, started for one test run and stopped by process id.
# Each start_* exports what the tests need to find its service.

service_pids=()
service_dirs=()

start_services() {
  local build=$1
  local runtime
  runtime=$(mktemp -d /tmp/brivel-test.XXXXXX)
  service_dirs+=("$runtime")
  export BRIVEL_TEST_RUNTIME=$runtime
}

stop_services() {
  local pid
  for pid in "${service_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${service_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  local dir
  for dir in "${service_dirs[@]}"; do rm -rf "$dir"; done
}
