"""A PulseAudio server of one device's own, as tests/support/private_audio_server.h makes it: mono null
sinks "vspk" (what the road plays into) and "vout" (the default output), and "vmic", a remap of
"vspk.monitor", as the default source. The device's program reaches it through PULSE_SERVER."""
import array
import math
import os
import subprocess
import time

import road
START_LIMIT = 60  # seconds; a loaded machine starts the daemon late, never wrongly

SERVER_SCRIPT = """load-module module-native-protocol-unix auth-anonymous=1 socket={socket}
load-module module-null-sink sink_name=vspk channels=1
load-module module-null-sink sink_name=vout channels=1
load-module module-remap-source source_name=vmic master=vspk.monitor
set-default-source vmic
set-default-sink vout
"""


class AudioError(road.RoadError):
    pass


class PrivateAudio:
    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, mode=0o700, exist_ok=True)
        self.socket = os.path.join(folder, 'native')
        self.config = os.path.join(folder, 'client.conf')
        with open(self.config, 'w') as f:
            # The client library must never start a server of its own.
            f.write('autospawn = no\n')
        script = os.path.join(folder, 'server.pa')
        with open(script, 'w') as f:
            f.write(SERVER_SCRIPT.format(socket=self.socket))
        env = dict(os.environ, HOME=folder, XDG_RUNTIME_DIR=folder)
        env.pop('PULSE_SERVER', None)
        self.log = open(os.path.join(folder, 'daemon.log'), 'w')
        self.daemon = subprocess.Popen(['pulseaudio', '-n', '--daemonize=no', '--exit-idle-time=-1',
                                        '--disable-shm', '--use-pid-file=no', '--log-target=stderr', '-F',
                                        script], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.children = []
        deadline = time.monotonic() + START_LIMIT
        while self.tool('pactl', 'info').returncode != 0:
            if time.monotonic() > deadline or self.daemon.poll() is not None:
                raise AudioError('pulseaudio does not answer (see %s)' % self.log.name)
            time.sleep(0.1)

    def client_env(self, env=None):
        """`env` (or this process's) with this server as the client's."""
        env = dict(env if env is not None else os.environ)
        env['PULSE_SERVER'] = 'unix:' + self.socket
        env['PULSE_CLIENTCONFIG'] = self.config
        return env

    def tool(self, *args):
        return subprocess.run(list(args), env=self.client_env(), capture_output=True, text=True,
                              timeout=START_LIMIT)

    def sink_inputs(self):
        return self.tool('pactl', 'list', 'short', 'sink-inputs').stdout.split('\n')

    def feed_tone(self, seconds, hertz):
        """Plays a sine tone into "vspk" (heard on "vmic") and returns once the server plays it."""
        path = os.path.join(self.folder, 'tone-%d.wav' % hertz)
        subprocess.run(['sox', '-n', '-r', '44100', '-c', '1', path, 'synth', str(seconds), 'sine', str(hertz)],
                       check=True, capture_output=True)
        self.children.append(subprocess.Popen(['paplay', '--device=vspk', path], env=self.client_env(),
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        deadline = time.monotonic() + START_LIMIT
        while not any(line.strip() for line in self.sink_inputs()):
            if time.monotonic() > deadline or self.children[-1].poll() is not None:
                raise AudioError('the tone never played')
            time.sleep(0.1)

    def make_burst(self, silence_seconds, burst_seconds, hertz, dbfs):
        """A WAV of `silence_seconds` of silence, then a sine of `hertz` with its peak at `dbfs` for
        `burst_seconds` (sox), mono 44100 Hz."""
        path = os.path.join(self.folder, 'burst-%g-%g-%d-%g.wav' % (silence_seconds, burst_seconds, hertz, dbfs))
        subprocess.run(['sox', '-n', '-r', '44100', '-c', '1', path, 'synth', str(burst_seconds), 'sine', str(hertz),
                        'norm', str(dbfs), 'pad', str(silence_seconds), '0'], check=True, capture_output=True)
        return path

    def monitor_output(self, path):
        """Starts recording what "vout" plays into the WAV `path`; `OutputMonitor.stop` ends it."""
        return OutputMonitor(self, path)

    def watch_playback(self):
        """From now on, records every stream the server is given to play, for `played`."""
        self.events = open(os.path.join(self.folder, 'events.log'), 'w+')
        self.children.append(subprocess.Popen(['pactl', 'subscribe'], env=self.client_env(), stdout=self.events,
                                              stderr=subprocess.DEVNULL))

    def played(self):
        """How many streams the server was given to play since `watch_playback`."""
        self.events.flush()
        with open(self.events.name) as f:
            return f.read().count("Event 'new' on sink-input")

    def stop(self):
        for process in reversed(self.children + [self.daemon]):
            road.end_process(process)


class OutputMonitor:
    """What the server's default output "vout" plays, heard on its monitor by parec."""

    WINDOW = 0.01  # seconds per level of `first_crossing`

    def __init__(self, audio, path):
        self.audio = audio
        self.path = path
        self.process = subprocess.Popen(['parec', '--device=vout.monitor', '--latency-msec=100',
                                         '--file-format=wav', path], env=audio.client_env(),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        owner = 'application.process.id = "%d"' % self.process.pid
        deadline = time.monotonic() + START_LIMIT
        # Hears nothing until the server has connected its own stream.
        while owner not in audio.tool('pactl', 'list', 'source-outputs').stdout:
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise AudioError('the output monitor never connected')
            time.sleep(0.1)

    def stop(self):
        road.end_process(self.process)

    def rms_dbfs(self):
        """The RMS level in dBFS of what was played, leading and trailing silence cut off."""
        result = subprocess.run(['sox', self.path, '-n', 'remix', '-', 'silence', '1', '0.05', '1%', 'reverse',
                                 'silence', '1', '0.05', '1%', 'reverse', 'stat'], capture_output=True, text=True,
                                timeout=START_LIMIT)
        for line in result.stderr.split('\n'):
            if line.startswith('RMS') and 'amplitude' in line:
                rms = float(line.split(':')[1])
                return 20 * math.log10(rms) if rms > 0 else float('-inf')
        raise AudioError('sox has no level for %s' % self.path)

    def first_crossing(self, dbfs, rate=16000):
        """Seconds from the start of the monitoring to the first 10 ms whose RMS level reaches
        `dbfs`; None when the level never does."""
        result = subprocess.run(['sox', self.path, '-t', 'raw', '-e', 'floating-point', '-b', '32', '-r', str(rate),
                                 '-', 'remix', '-'], capture_output=True, timeout=START_LIMIT, check=True)
        samples = array.array('f')
        samples.frombytes(result.stdout[:len(result.stdout) - len(result.stdout) % 4])
        window = int(rate * self.WINDOW)
        threshold = 10 ** (dbfs / 20)
        for start in range(0, len(samples) - window + 1, window):
            chunk = samples[start:start + window]
            if math.sqrt(sum(x * x for x in chunk) / window) >= threshold:
                return start / rate
        return None
