# Sourced by the scripts that read the project's settings from the environment.

# require_count NAME WHAT: ends the script with one line, before it installs,
# builds or runs anything, when NAME is set to anything but a whole number above
# 0 (cmake and ctest would say only their usage; libFuzzer takes 0 as no limit).
require_count() {
    local name=$1 what=$2
    [[ -v $name ]] || return 0
    local value=${!name}
    if ! [[ "$value" =~ ^[0-9]+$ && "$value" =~ [1-9] ]]; then
        echo "$(basename "$0"): $name must be $what above 0, not \"$value\"" >&2
        exit 2
    fi
}
