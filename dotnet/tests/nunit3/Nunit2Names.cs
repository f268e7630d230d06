// The NUnit 2 names the shared test sources use, for NUnit 3: one set of
// sources serves Mono's NUnit 2.6 (nunit-console) and NUnit 3 on .NET.
using System;

namespace NUnit.Framework
{
    /// <summary>NUnit 2's [TestFixtureSetUp], NUnit 3's [OneTimeSetUp].</summary>
    [AttributeUsage(AttributeTargets.Method, AllowMultiple = false, Inherited = true)]
    public sealed class TestFixtureSetUpAttribute : OneTimeSetUpAttribute
    {
    }

    /// <summary>NUnit 2's [TestFixtureTearDown], NUnit 3's [OneTimeTearDown].</summary>
    [AttributeUsage(AttributeTargets.Method, AllowMultiple = false, Inherited = true)]
    public sealed class TestFixtureTearDownAttribute : OneTimeTearDownAttribute
    {
    }
}
