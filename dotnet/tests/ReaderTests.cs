using System;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Threading;
using System.Threading.Tasks;
using NUnit.Framework;

namespace PkMifare232.Tests
{
    /// <summary>Every Reader method against the simulated reader.</summary>
    [TestFixture]
    public class ReaderTests : SimulatorFixture
    {
        // Access bits under which key B is a key (it cannot be read): data
        // blocks read and written with key A or B, keys and access bits
        // written with key B.
        private static readonly byte[] KeyBAccess = Hex("7F078869");

        [Test]
        public void ManagementCommands()
        {
            Assert.That(Reader.GetVersion(), Is.EqualTo(new byte[] { 1, 2, 3 }));
            Assert.That(Reader.GetState(), Is.EqualTo(0x01));
            Reader.Reset();
            Reader.Sleep(true);
            Reader.Sleep(false);
            var watch = Stopwatch.StartNew();
            Reader.Beep(0, 0, light: false);
            Assert.That(watch.ElapsedMilliseconds, Is.LessThan(500));
            watch.Restart();
            Reader.Beep(1, 0); // 50 + 230 ms after the acknowledgement
            Assert.That(watch.ElapsedMilliseconds, Is.GreaterThanOrEqualTo(270));
        }

        [Test]
        public void Passwords()
        {
            var zero = Zeros(6);
            var first = Hex("0102030405A6");
            var second = Hex("111111111111");
            Reader.Logon(zero);
            Reader.SetPassword(first);
            try
            {
                var e = Assert.Throws<ReaderException>(() => Reader.Logon(zero));
                Assert.That(e.Result, Is.EqualTo(Result.Refused));
                Reader.Logon(first);
                Reader.ChangePassword(first, second);
                Reader.Logon(second);
                var s = Assert.Throws<ReaderStatusException>(() => Reader.ChangePassword(first, zero));
                Assert.That(s.Status, Is.EqualTo(ReaderStatus.WrongPassword));
            }
            finally
            {
                foreach (var old in new[] { second, first, zero })
                {
                    try
                    {
                        Reader.ChangePassword(old, zero);
                        break;
                    }
                    catch (ReaderException)
                    {
                    }
                }
            }
            Reader.Logon(zero);
        }

        [Test]
        public void CardType()
        {
            var card = Reader.GetCardType();
            Assert.That(card, Is.EqualTo(new CardInfo(0x08, Hex("DEADBEEF22080400"))));
            Assert.That(card.Uid, Is.EqualTo(Hex("DEADBEEF")));
            Assert.That(card.ToString(), Is.EqualTo("type 0x08, info DE AD BE EF 22 08 04 00"));
        }

        [Test]
        public void ReadAndWriteBlocks()
        {
            Assert.That(Reader.Read(4), Is.EqualTo(Zeros(16)));
            var data = Enumerable.Range(0, 48).Select(i => (byte)i).ToArray();
            Reader.Write(4, data);
            Assert.That(Reader.Read(4, 3), Is.EqualTo(data));
            Assert.That(Reader.Read(5, 2), Is.EqualTo(data.Skip(16).ToArray()));
            Reader.WriteBytes(9, 5, new byte[] { 0x61, 0x62, 0x63 });
            Assert.That(Reader.Read(9), Is.EqualTo(new byte[] { 0, 0, 0, 0, 0, 0x61, 0x62, 0x63, 0, 0, 0, 0, 0, 0, 0, 0 }));
            Assert.That(Reader.ReadBytes(9, 5, 3), Is.EqualTo(new byte[] { 0x61, 0x62, 0x63 }));
            Assert.That(Reader.ReadBytes(9, 4, 12), Is.EqualTo(new byte[] { 0, 0x61, 0x62, 0x63, 0, 0, 0, 0, 0, 0, 0, 0 }));
            Assert.That(Reader.ReadBytes(9, 16 - 1, 1), Is.EqualTo(new byte[] { 0 }));
            Assert.That(Reader.Read(7), Is.EqualTo(Zeros(6).Concat(Hex("FF078069")).Concat(Reader.TransportKey).ToArray()));
        }

        [Test]
        public void ChangeKey()
        {
            var key = Hex("A0A1A2A3A4A5");
            Reader.ChangeKey(9, key);
            var e = Assert.Throws<ReaderStatusException>(() => Reader.Read(8));
            Assert.That(e.Status, Is.EqualTo(ReaderStatus.AuthFailed));
            Assert.That(e.Name, Is.EqualTo("AuthFailed"));
            Assert.That(Reader.Read(8, key: key), Is.EqualTo(Zeros(16)));
            Reader.ChangeKey(8, Reader.TransportKey, oldKey: key);
            Assert.That(Reader.Read(8), Is.EqualTo(Zeros(16)));
        }

        [Test]
        public void KeyB()
        {
            // On a factory sector key B is readable and so opens nothing.
            var e = Assert.Throws<ReaderStatusException>(() => Reader.Read(8, key: Reader.TransportKey, keyType: KeyType.B));
            Assert.That(e.Status, Is.EqualTo(ReaderStatus.AuthFailed));
            var keyB = Hex("B0B1B2B3B4B5");
            Reader.Write(11, Reader.TransportKey.Concat(KeyBAccess).Concat(keyB).ToArray()); // with key A
            var text = System.Text.Encoding.ASCII.GetBytes("written by key B");
            Reader.Write(8, text, keyB, KeyType.B);
            Assert.That(Reader.Read(8, key: keyB, keyType: KeyType.B), Is.EqualTo(text));
            Assert.That(Reader.Read(8), Is.EqualTo(text)); // key A reads it too
            Assert.That(Reader.Read(11, key: keyB, keyType: KeyType.B),
                        Is.EqualTo(Zeros(6).Concat(KeyBAccess).Concat(Zeros(6)).ToArray()));
            var newB = Hex("C0C1C2C3C4C5");
            Reader.ChangeKey(9, newB, keyB, KeyType.B);
            Assert.That(Reader.Read(9, key: newB, keyType: KeyType.B), Is.EqualTo(Zeros(16)));
            Assert.Throws<ReaderStatusException>(() => Reader.Read(9, key: keyB, keyType: KeyType.B));
            var s = Assert.Throws<ReaderStatusException>(() => Reader.ChangeKey(8, Zeros(6)));
            Assert.That(s.Status, Is.EqualTo(ReaderStatus.NotAllowed));
        }

        [Test]
        public void TheReadersKeySetting()
        {
            Reader.Dispose();
            var other = Hex("B0B1B2B3B4B5");
            using (var r = new Reader(Sim.Port))
                r.ChangeKey(12, other);
            using (var r = new Reader(Sim.Port, other))
            {
                Assert.That(r.Key, Is.EqualTo(other));
                Assert.That(r.Read(12), Is.EqualTo(Zeros(16)));
                Assert.Throws<ReaderStatusException>(() => r.Read(12, key: Reader.TransportKey));
            }
        }

        internal static readonly object[] StatusCases =
        {
            new object[] { "Write", new Action<Reader>(r => r.Write(0, new byte[16])), ReaderStatus.ReadOnlyBlock },
            new object[] { "Read", new Action<Reader>(r => r.Read(64)), ReaderStatus.BadAddress },  // a 1K card ends at 63
            new object[] { "Read", new Action<Reader>(r => r.Read(6, 3)), ReaderStatus.BadAddress }, // 6..8 cross a sector
        };

        [TestCaseSource("StatusCases")]
        public void ReaderStatusesThrow(string command, Action<Reader> call, ReaderStatus status)
        {
            var e = Assert.Throws<ReaderStatusException>(() => call(Reader));
            Assert.That(e.Code, Is.EqualTo((byte)status));
            Assert.That(e.Status, Is.EqualTo(status));
            Assert.That(e.Result, Is.Null);
            Assert.That(e.Name, Is.EqualTo(status.ToString()));
            Assert.That(e.Description, Is.EqualTo(status.Message()));
            Assert.That(e.Command, Is.EqualTo(command));
            Assert.That(e.Message, Is.EqualTo(string.Format("{0}: {1} (reader status 0x{2:X2}, {3})",
                                                            command, e.Description, (byte)status, e.Name)));
        }

        [Test]
        public void NoCard()
        {
            Sim.Command("card remove");
            var calls = new Action[]
            {
                () => Reader.GetCardType(), () => Reader.Read(4), () => Reader.Write(4, new byte[16]),
                () => Reader.ChangeKey(4, Zeros(6)),
            };
            foreach (var call in calls)
                Assert.That(Assert.Throws<ReaderStatusException>(() => call()).Status, Is.EqualTo(ReaderStatus.NoCard));
        }

        [Test]
        public void APortIsHeldByOneReader()
        {
            var e = Assert.Throws<ReaderException>(() => new Reader(Sim.Port));
            Assert.That(e.Result, Is.EqualTo(Result.NotOpen));
            StringAssert.Contains("is held by another program or link", e.Description);
            var closed = Reader;
            closed.Close();
            Assert.That(closed.IsClosed);
            Assert.That(closed.Device, Is.Null);
            var n = Assert.Throws<ReaderException>(() => closed.GetVersion());
            Assert.That(n.Result, Is.EqualTo(Result.NotOpen));
            Assert.That(n.Name, Is.EqualTo("NotOpen"));
            closed.Close(); // twice is harmless
            using (var again = new Reader(Sim.Port))
            {
                Assert.That(again.GetVersion(), Is.EqualTo(new byte[] { 1, 2, 3 }));
                Assert.That(again.Device, Is.EqualTo(Path.Combine(Sim.PortDir, "com" + Sim.Port)));
                // The closed Reader does not reach the link the new one opened.
                Assert.That(Assert.Throws<ReaderException>(() => closed.GetVersion()).Result, Is.EqualTo(Result.NotOpen));
            }
        }

        [Test]
        public void TwoReadersInOneProcess()
        {
            // A second reader with its own version and card, driven from
            // threads beside this one: each sees only its own answers.
            using (var sim2 = new Simulator(NextPort(), "--reader-version", "0A0B0C"))
            using (var second = new Reader(Path.Combine(sim2.PortDir, "com" + sim2.Port)))
            {
                Reader.Write(4, System.Text.Encoding.ASCII.GetBytes("first reader....").ToArray());
                second.Write(4, System.Text.Encoding.ASCII.GetBytes("second reader...").ToArray());
                var tasks = new[]
                {
                    Task.Run(() => Enumerable.Range(0, 10).Select(_ => Reader.Read(4)).ToList()),
                    Task.Run(() => Enumerable.Range(0, 10).Select(_ => second.Read(4)).ToList()),
                };
                Task.WaitAll(tasks);
                Assert.That(tasks[0].Result, Has.All.EqualTo(System.Text.Encoding.ASCII.GetBytes("first reader....")));
                Assert.That(tasks[1].Result, Has.All.EqualTo(System.Text.Encoding.ASCII.GetBytes("second reader...")));
                Assert.That(Reader.GetVersion(), Is.EqualTo(new byte[] { 1, 2, 3 }));
                Assert.That(second.GetVersion(), Is.EqualTo(new byte[] { 0x0A, 0x0B, 0x0C }));
                Assert.That(second.Port, Is.EqualTo(Path.Combine(sim2.PortDir, "com" + sim2.Port)));
            }
        }

        [Test]
        public void CloseEndsARunningCommand()
        {
            var watch = Stopwatch.StartNew();
            var beep = Task.Run(() => Reader.Beep(0, 5)); // would wait 3.05 s
            Thread.Sleep(300);
            Reader.Close();
            var e = Assert.Throws<AggregateException>(() => beep.Wait()).InnerException as ReaderException;
            Assert.That(e, Is.Not.Null);
            Assert.That(e.Result, Is.EqualTo(Result.NotOpen));
            Assert.That(watch.ElapsedMilliseconds, Is.LessThan(2000));
        }

        [Test]
        public void ThreadsShareTheReader()
        {
            var versions = Enumerable.Range(0, 8).AsParallel().WithDegreeOfParallelism(4)
                                     .Select(_ => Reader.GetVersion()).ToList();
            Assert.That(versions, Has.All.EqualTo(new byte[] { 1, 2, 3 }));
        }

        [Test]
        public void OpenFailureNamesTheFolder()
        {
            Reader.Dispose();
            var e = Assert.Throws<ReaderException>(() => new Reader(99));
            Assert.That(e.Result, Is.EqualTo(Result.NotOpen));
            Assert.That(e.Command, Is.EqualTo("Open"));
            StringAssert.Contains("could not open port 99", e.Description);
            StringAssert.Contains(Sim.PortDir, e.Description);
            // The failed open leaves the process free to open another.
            using (var r = new Reader(Sim.Port))
                Assert.That(r.GetState(), Is.EqualTo(1));
        }

        [Test]
        public void PortFromTheEnvironment()
        {
            Reader.Dispose();
            var saved = Environment.GetEnvironmentVariable(PkMifare232.Reader.PortVariable);
            try
            {
                Environment.SetEnvironmentVariable(PkMifare232.Reader.PortVariable, Sim.Port.ToString());
                using (var r = new Reader())
                    Assert.That(r.Port, Is.EqualTo(Sim.Port.ToString()));
                Environment.SetEnvironmentVariable(PkMifare232.Reader.PortVariable, "com1");
                Assert.Throws<ArgumentException>(() => new Reader());
            }
            finally
            {
                Environment.SetEnvironmentVariable(PkMifare232.Reader.PortVariable, saved);
            }
        }

        [Test]
        public void AnotherProcessPerReader()
        {
            // The documented pattern: this process keeps its Reader, a worker
            // process drives a second reader (here the example program).
            Reader.Write(1, System.Text.Encoding.ASCII.GetBytes("first reader....").ToArray());
            using (var second = new Simulator(NextPort()))
            {
                // Beside the assembly: ReadCard.exe for Mono, ReadCard.dll (a
                // .NET program, run by the dotnet host) for .NET.
                var dir = Path.GetDirectoryName(typeof(Reader).Assembly.Location);
                var mono = Type.GetType("Mono.Runtime") != null;
                var example = Path.Combine(dir, mono ? "ReadCard.exe" : "ReadCard.dll");
                var info = new ProcessStartInfo(mono ? "mono" : "dotnet", string.Format("\"{0}\" {1}", example, second.Port))
                {
                    UseShellExecute = false,
                    RedirectStandardOutput = true,
                };
                using (var worker = Process.Start(info))
                {
                    var output = worker.StandardOutput.ReadToEnd();
                    Assert.That(worker.WaitForExit(20000), "the worker ended");
                    Assert.That(worker.ExitCode, Is.EqualTo(0), output);
                    StringAssert.Contains("card UID de ad be ef", output);
                }
            }
            Assert.That(Reader.Read(1), Is.EqualTo(System.Text.Encoding.ASCII.GetBytes("first reader....")));
        }
    }
}
