#!/usr/bin/env perl
# Fails when a `co_await` stands in an operand of ||, && or ?: in the C++ sources.
#
# Debian's g++ 12 evaluates such an awaited operand whatever the left side gives:
# `!found || (co_await track(*found))` awaits `track` on an empty optional too. So
# no co_await may stand there; write plain `if` statements instead.
#
#   perl scripts/check-await.pl [file or folder ...]   (default: src shell host)
#
# Prints "file:line: ..." for each such co_await and exits with 1 when there is one.
# Comments, string and character literals and preprocessor lines are ignored; a
# statement may run over several lines. `co_await (a && b)` (Asio's awaitable
# operators: the && is inside what is awaited) is no such shape, nor is an
# if-statement's init part (`if (auto r = co_await f(); r && *r)`).
use strict;
use warnings;

# Only what perl-base holds, so a fresh system runs it before anything is installed.
my @files;
sub walk {
    my ($dir) = @_;
    opendir(my $listing, $dir) or die "check-await: $dir: $!\n";
    for my $name (sort grep { $_ ne '.' && $_ ne '..' } readdir $listing) {
        my $path = "$dir/$name";
        if (-d $path && !-l $path) { walk($path) }
        elsif (-f $path && $name =~ /\.(?:cpp|cc|hpp|h|ipp)$/) { push @files, $path }
    }
    closedir $listing;
}
for my $root (@ARGV ? @ARGV : qw(src shell host)) {
    if (-d $root) { walk($root) }
    elsif (-f $root) { push @files, $root }
    else { die "check-await: no such file or folder: $root\n" }
}

# The text with comments, literals and preprocessor lines blanked out; line breaks kept.
sub code_only {
    my ($text) = @_;
    my $blank = sub { (my $s = $_[0]) =~ s/[^\n]/ /g; $s };
    $text =~ s{
        ( ^[ \t]*\#(?:[^\n\\]|\\.)* )                        # a preprocessor line, continued or not
      | ( //[^\n]* | /\*.*?(?:\*/|\z) )                      # comments
      | ( (?<!\w)(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(.*?\)\4" ) # raw strings
      | ( "(?:[^"\\\n]|\\.)*"? )                            # strings
      | ( (?<!\w)'(?:[^'\\\n]|\\.)*'? )                     # characters; after a digit, a separator (10'000)
    }{ $blank->($&) }gmsex;
    return $text;
}

my $found = 0;
for my $file (@files) {
    open(my $in, '<', $file) or die "check-await: $file: $!\n";
    my $text = do { local $/; <$in> };
    close $in;
    my $code = code_only($text);

    # One frame per open bracket; a region is the stretch of a frame between its
    # commas and semicolons. A co_await and an operator in one region, or a co_await
    # inside a parenthesis or bracket group that is an operand there, is the shape.
    # A brace group (a block, a lambda's body) and the parentheses of if, while, for,
    # switch and catch are statements of their own: nothing of them reaches outside.
    my @frames = ({ kind => '{', await => undef, op => 0, inner => undef });
    my $line = 1;
    my $previous_word = '';
    my $end_region = sub {
        my ($frame) = @_;
        if (defined $frame->{await} && $frame->{op}) {
            print "$file:$frame->{await}: co_await in an operand of ||, && or ?: (write an if statement)\n";
            $found = 1;
        }
        $frame->{inner} //= $frame->{await};
        $frame->{await} = undef;
        $frame->{op} = 0;
    };
    while ($code =~ /\G(?:(\n)|([ \t\r]+)|\b(co_await|and|or)\b|(\w+)|(\|\||\?)|(&&)|([(\[{])|([)\]}])|([;,])|(.))/gc) {
        my $frame = $frames[-1];
        my ($opening, $closing) = ($7, $8);
        if (defined $1) { $line++; next }
        next if defined $2;
        if (defined $3) {
            if ($3 eq 'co_await') { $frame->{await} //= $line } else { $frame->{op} = 1 }
        } elsif (defined $4) {
            $previous_word = $4;
            next;
        } elsif (defined $5) {
            $frame->{op} = 1;
        } elsif (defined $6) {
            # Binary && stands between spaces; a reference declarator (`auto&& x`) does not.
            my ($before, $after) = (substr($code, $-[6] - 1, 1), substr($code, $+[6], 1));
            $frame->{op} = 1 if $before =~ /\s/ && $after =~ /\s/ && $previous_word ne 'operator';
        } elsif (defined $opening) {
            my $control = $opening eq '(' && $previous_word =~ /\A(?:if|while|for|switch|catch|constexpr)\z/;
            $end_region->($frame) if $opening eq '{';
            push @frames, { kind => $opening, control => $control, await => undef, op => 0, inner => undef };
        } elsif (defined $closing) {
            $end_region->($frame);
            if (@frames > 1) {
                pop @frames;
                $frames[-1]{await} //= $frame->{inner} if $frame->{kind} ne '{' && !$frame->{control};
            }
        } elsif (defined $9) {
            $end_region->($frame);
        }
        $previous_word = '';
    }
}
exit $found;
