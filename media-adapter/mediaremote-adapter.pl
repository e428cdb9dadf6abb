#!/usr/bin/perl
# Media adapter for Linux, entry point of the MediaRemoteAdapter bundle.
#
#   mediaremote-adapter.pl FRAMEWORK TESTCLIENT send N    N = 1 pause, 2 play/pause,
#                                                           3 stop, 4 next, 5 previous
#   mediaremote-adapter.pl FRAMEWORK TESTCLIENT test       is any media player reachable?
#
# The arguments are checked here and then handed, as separate words (no shell), to the
# test client, which talks MPRIS to the players on the user's session bus.
# Exit status: 0 success, 1 failure, 2 bad arguments.
use strict;
use warnings;

sub usage {
    print STDERR "Usage: mediaremote-adapter.pl FRAMEWORK TESTCLIENT send <1-5> | test\n";
    exit 2;
}

usage() unless @ARGV >= 3;
my ($framework, $client, $command, @rest) = @ARGV;

if ($command eq 'send') {
    usage() unless @rest == 1 && $rest[0] =~ /\A[1-5]\z/;
} elsif ($command eq 'test') {
    usage() if @rest;
} else {
    usage();
}

unless (-e $framework) {
    print STDERR "MediaRemoteAdapter framework not found at $framework\n";
    exit 1;
}
unless (-f $client && -x _) {
    print STDERR "MediaRemoteAdapter test client not executable at $client\n";
    exit 1;
}

exec { $client } $client, $command, @rest or do {
    print STDERR "Failed to run $client: $!\n";
    exit 1;
};
