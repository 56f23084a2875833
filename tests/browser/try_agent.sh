#!/usr/bin/env bash
# The agent beside the tests' simulator of the authentication service and a page
# on another loopback origin with a button for each method of the local API
# (status, associate, authenticate, task, activateProximity); the page passes the
# simulator as "api". Run by `scripts/run --try` with the agent it built.
#
# Everything it starts ends with it, and it ends with the agent, however the
# agent ends (its menu, a signal, SIGKILL) or with Ctrl-C. No child but the
# simulator's own end of it holds the simulator's input, so even a SIGKILL of
# this script ends the simulator; the agent writes to a file rather than to a
# pipe, so a program the agent opened (a browser) keeps nothing of ours alive.
#   try_agent.sh AGENT
set -euo pipefail
agent=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

scratch=$(mktemp -d)
simulator_pid="" agent_pid="" show_pid="" page_pid=""
cleanup() {
    trap - INT TERM EXIT
    local pid
    for pid in "$agent_pid" "$page_pid" "$show_pid" "$simulator_pid"; do
        [[ -n "$pid" ]] && kill -TERM "$pid" 2>/dev/null || true
    done
    exec {simulator_in}>&- 2>/dev/null || true
    for pid in "$agent_pid" "$page_pid" "$show_pid" "$simulator_pid"; do
        [[ -n "$pid" ]] && wait "$pid" 2>/dev/null || true
    done
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The simulator ends when its standard input closes: this script holds the
# other end, and every program started after it is given none of it.
mkfifo "$scratch/simulator.in"
/usr/bin/python3 -B tests/simulator/auth_service.py \
    --defaults tests/browser/simulator_defaults.json <"$scratch/simulator.in" >"$scratch/simulator.out" &
simulator_pid=$!
exec {simulator_in}>"$scratch/simulator.in"
until [[ -s "$scratch/simulator.out" ]]; do sleep 0.1; done
simulator_port=$(head -1 "$scratch/simulator.out")

# The agent's own output names its ports; the page needs the plain one. The
# file is made before the agent and tail start, so that tail, which may run
# first, shows it from its first line.
: >"$scratch/agent.out"
"$agent" {simulator_in}>&- >>"$scratch/agent.out" &
agent_pid=$!
tail -n +1 -f --pid="$agent_pid" "$scratch/agent.out" {simulator_in}>&- &
show_pid=$!
until grep -q "^Settings page:" "$scratch/agent.out" 2>/dev/null; do
    kill -0 "$agent_pid" 2>/dev/null || { echo "the agent ended" >&2; exit 1; }
    sleep 0.1
done
agent_port=$(sed -n 's|.*local API on http://127.0.0.1:\([0-9]*\) .*|\1|p' "$scratch/agent.out")

/usr/bin/python3 -B tests/browser/page_server.py --agent-port "$agent_port" \
    --api "https://127.0.0.1:$simulator_port/clientapi/5" {simulator_in}>&- >"$scratch/page.out" &
page_pid=$!
until [[ -s "$scratch/page.out" ]]; do sleep 0.1; done
page_port=$(head -1 "$scratch/page.out")

cat <<END

Trying the agent against the service simulator (https://127.0.0.1:$simulator_port/clientapi/5).
Open this page in a browser and press the buttons; "task" asks you in the agent's dialog:

    http://127.0.0.1:$page_port/

Ctrl-C stops the agent, the simulator and the page.
END
status=0
wait "$agent_pid" || status=$?
agent_pid=""
exit "$status"
