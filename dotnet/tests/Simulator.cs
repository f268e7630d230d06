using System;
using System.Diagnostics;
using System.IO;
using System.Threading.Tasks;
using NUnit.Framework;

// A hanging test is a failure: none may take longer than this.
[assembly: Timeout(60000)]

namespace PkMifare232.Tests
{
    /// <summary>The simulator program (pkmifare232-sim) on port com&lt;Port&gt; of
    /// $PKMIFARE232_PORT_DIR, the folder the library looks in; Command sends
    /// one control line (fault, card, gap, ...).</summary>
    public sealed class Simulator : IDisposable
    {
        private readonly Process m_process;

        public int Port { get; private set; }
        public string PortDir { get; private set; }

        public static string PortDirFromEnvironment()
        {
            var dir = Environment.GetEnvironmentVariable("PKMIFARE232_PORT_DIR");
            if (string.IsNullOrEmpty(dir))
                throw new InvalidOperationException("PKMIFARE232_PORT_DIR must name the folder the simulators use");
            return dir;
        }

        public Simulator(int port, params string[] options)
        {
            var program = Environment.GetEnvironmentVariable("PKMIFARE232_SIM");
            if (string.IsNullOrEmpty(program))
                throw new InvalidOperationException("PKMIFARE232_SIM must name the pkmifare232-sim program");
            PortDir = PortDirFromEnvironment();
            Port = port;
            var info = new ProcessStartInfo(program,
                string.Format("--port-dir \"{0}\" --port {1} --commands --quiet {2}", PortDir, port,
                              string.Join(" ", options)))
            {
                UseShellExecute = false,
                RedirectStandardInput = true,
                RedirectStandardOutput = true,
            };
            m_process = Process.Start(info);
            var first = ReadLine("its first line");
            if (!first.StartsWith("PKMIFARE232_PORT_DIR=", StringComparison.Ordinal))
                throw new InvalidOperationException("simulator: unexpected first line: " + first);
        }

        public string Command(string line)
        {
            m_process.StandardInput.WriteLine(line);
            m_process.StandardInput.Flush();
            var answer = ReadLine("the answer to " + line);
            if (!answer.StartsWith("ok", StringComparison.Ordinal) && !answer.StartsWith("requests", StringComparison.Ordinal))
                throw new InvalidOperationException(string.Format("simulator: {0}: {1}", line, answer));
            return answer;
        }

        /// <summary>Factory card in the field, no fault.</summary>
        public void Fresh(string freshCard)
        {
            Command("card load " + freshCard);
            Command("card insert");
            Command("fault none");
        }

        private string ReadLine(string what)
        {
            var read = Task.Run(() => m_process.StandardOutput.ReadLine());
            if (!read.Wait(10000))
                throw new TimeoutException("simulator: no " + what + " within 10 s");
            if (read.Result == null)
                throw new EndOfStreamException("simulator ended before " + what);
            return read.Result;
        }

        public void Dispose()
        {
            try
            {
                if (!m_process.HasExited)
                {
                    m_process.StandardInput.WriteLine("quit");
                    m_process.StandardInput.Flush();
                }
            }
            catch (IOException)
            {
            }
            if (!m_process.WaitForExit(10000))
                m_process.Kill();
            m_process.Dispose();
        }
    }

    /// <summary>One simulator per fixture, on a port of its own; a factory-fresh
    /// card and no fault before each test, and a Reader on it.</summary>
    public abstract class SimulatorFixture
    {
        private static int s_nextPort = 1;

        protected Simulator Sim;
        protected Reader Reader;
        protected string FreshCard;
        protected string Work;

        protected virtual string[] SimulatorOptions
        {
            get { return new string[0]; }
        }

        protected static int NextPort()
        {
            return s_nextPort++;
        }

        [TestFixtureSetUp]
        public void StartSimulator()
        {
            Work = Path.Combine(Path.GetTempPath(), "pkm-dotnet-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(Work);
            Sim = new Simulator(NextPort(), SimulatorOptions);
            FreshCard = Path.Combine(Work, "fresh.bin");
            Sim.Command("card save " + FreshCard);
        }

        [TestFixtureTearDown]
        public void StopSimulator()
        {
            if (Sim != null)
                Sim.Dispose();
            Directory.Delete(Work, true);
        }

        [SetUp]
        public void OpenReader()
        {
            Sim.Fresh(FreshCard);
            Reader = new Reader(Sim.Port);
        }

        [TearDown]
        public void CloseReader()
        {
            if (Reader != null)
                Reader.Dispose();
            Reader = null;
        }

        protected static byte[] Hex(string hex)
        {
            hex = hex.Replace(" ", "");
            var bytes = new byte[hex.Length / 2];
            for (int i = 0; i < bytes.Length; i++)
                bytes[i] = Convert.ToByte(hex.Substring(2 * i, 2), 16);
            return bytes;
        }

        protected static byte[] Zeros(int n)
        {
            return new byte[n];
        }
    }
}
