#!/bin/sh
# The login program of the Telnet test server (telnetd -E): user "tester",
# password "s3cret", then an interactive shell whose prompt is "R1# ".
printf 'Welcome to testhost\n\n'
while :; do
    printf 'testhost login: '
    read -r user || exit 1
    stty -echo
    printf 'Password: '
    read -r pass || exit 1
    stty echo
    printf '\n'
    if [ "$user" = "tester" ] && [ "$pass" = "s3cret" ]; then break; fi
    printf 'Login incorrect\n'
done
printf 'Last login: today\nLinux testhost 6.1.0 Debian GNU/Linux 12\n'
export PS1='R1# ' HOME=/tmp
exec /bin/bash --norc --noprofile -i
