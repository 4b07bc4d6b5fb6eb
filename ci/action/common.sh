# What the steps of the quendrix action share: workflow commands, the
# runner's variables, hashes and random tokens, and the step's outputs.
# Sourced by the scripts of ci/action; written for every bash that
# runners have, macOS's bash 3.2 included.

nl=$'\n'
cr=$'\r'

# Text for a workflow command's message: GitHub reads %, CR and LF there.
escape() {
    local text=${1//%/%25}
    text=${text//$cr/%0D}
    printf '%s' "${text//$nl/%0A}"
}

# Workflow commands go to the step's standard output, kept as descriptor 3
# so that a failure inside a command substitution still reaches it; the
# substitution's caller then exits.
exec 3>&1

annotate() {
    printf '::error title=%s::%s\n' "$1" "$(escape "$2")" >&3
}

fail() {
    annotate "quendrix action" "$1"
    exit 1
}

require_runner() {
    local name
    for name in RUNNER_OS RUNNER_ARCH RUNNER_TEMP GITHUB_WORKSPACE GITHUB_OUTPUT GITHUB_STEP_SUMMARY; do
        [ -n "${!name:-}" ] || fail "$name is not set: this runs as a step of a GitHub Actions job"
    done
}

# The SHA-256 of a file, in lower-case hex.
sha256() {
    local sum
    if command -v sha256sum >/dev/null 2>&1; then
        sum=$(sha256sum < "$1") || fail "cannot read $1"
    elif command -v shasum >/dev/null 2>&1; then
        sum=$(shasum -a 256 < "$1") || fail "cannot read $1"
    else
        fail "needs sha256sum or shasum to check the archive"
    fi
    echo "${sum%% *}"
}

# 32 random hex digits, which no one can guess.
random_hex() {
    local hex
    hex=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n') && [ ${#hex} -eq 32 ] ||
        fail "cannot read /dev/urandom"
    echo "$hex"
}

# A value for GITHUB_OUTPUT, in the delimited form that holds any text.
set_output() {
    local delimiter
    delimiter=ghadelimiter_$(random_hex) || exit 1
    case $2 in *"$delimiter"*) fail "cannot set the output $1" ;; esac
    printf '%s<<%s\n%s\n%s\n' "$1" "$delimiter" "$2" "$delimiter" >> "$GITHUB_OUTPUT"
}
